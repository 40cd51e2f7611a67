import { describe, expect, it } from "vitest";
import { greatCircleMeters } from "../geometry/earth";
import {
  FALLBACK_PROVIDER,
  PRIMARY_PROVIDER,
  latitudeToTileY,
  longitudeToTileX,
  orderMapProviders,
  primaryRasterStyle,
  radiusPolygon,
  tileXToLongitude,
  tileYToLatitude,
} from "./map-styles";

describe("orderMapProviders", () => {
  it.each([
    ["automatic", ["primary", "fallback"]],
    ["primary", ["primary", "fallback"]],
    ["fallback", ["fallback", "primary"]],
    ["Fallback", ["primary", "fallback"]],
    ["", ["primary", "fallback"]],
  ])("orders %j as %j", (preference, ids) => {
    expect(orderMapProviders(preference).map((provider) => provider.id)).toEqual(ids);
  });
});

describe("providers", () => {
  it("builds the OpenStreetMap raster style and points the fallback at the liberty style", () => {
    const layer = { id: "openstreetmap-raster", type: "raster", source: "openstreetmap-raster" };
    expect(primaryRasterStyle(false)).toEqual({
      version: 8,
      sources: {
        "openstreetmap-raster": {
          type: "raster",
          tiles: ["https://tile.openstreetmap.org/{z}/{x}/{y}.png"],
          tileSize: 256,
          attribution: "\u00a9 OpenStreetMap contributors",
          maxzoom: 19,
        },
      },
      layers: [layer],
    });
    // Without a GPU the tiles show without a fade.
    expect(primaryRasterStyle(true).layers).toEqual([{ ...layer, paint: { "raster-fade-duration": 0 } }]);
    expect(PRIMARY_PROVIDER.label).toBe("OpenStreetMap");
    expect(FALLBACK_PROVIDER).toMatchObject({
      label: "OpenFreeMap",
      attribution: "\u00a9 OpenStreetMap contributors \u00b7 OpenFreeMap",
      style: "https://tiles.openfreemap.org/styles/liberty",
    });
  });
});

describe("tile arithmetic", () => {
  it.each([
    // longitude, latitude, zoom, tile x, tile y
    [0, 0, 0, 0.5, 0.5],
    [-180, 85.0511287798066, 1, 0, 0],
    [180, -85.0511287798066, 1, 2, 2],
    [90, 0, 2, 3, 2],
  ])("(%d, %d) at zoom %d is tile (%d, %d)", (longitude, latitude, zoom, x, y) => {
    expect(longitudeToTileX(longitude, zoom)).toBeCloseTo(x, 9);
    expect(latitudeToTileY(latitude, zoom)).toBeCloseTo(y, 9);
  });

  it("turns tile coordinates back into the same location", () => {
    const x = longitudeToTileX(1.8135278, 11);
    const y = latitudeToTileY(42.3916389, 11);
    expect(tileXToLongitude(x, 11)).toBeCloseTo(1.8135278, 9);
    expect(tileYToLatitude(y, 11)).toBeCloseTo(42.3916389, 9);
  });
});

describe("radiusPolygon", () => {
  it.each([
    [0, 10],
    [60, -120],
    [-33.9, 18.4],
  ])("gives a closed ring of 65 points at the radius around (%d, %d), starting due east", (latitude, longitude) => {
    const center = { latitude, longitude };
    const ring = radiusPolygon(center, 2);
    expect(ring).toHaveLength(65);
    expect(ring[64]).toEqual(ring[0]);
    for (const [pointLongitude, pointLatitude] of ring) {
      expect(greatCircleMeters(center, { latitude: pointLatitude, longitude: pointLongitude })).toBeCloseTo(2, 6);
    }
    expect(ring[0][1]).toBe(latitude);
    expect(ring[0][0]).toBeGreaterThan(longitude);
    // A quarter of the way round the point lies due north.
    expect(ring[16][0]).toBeCloseTo(longitude, 12);
    expect(ring[16][1]).toBeGreaterThan(latitude);
  });

  it.each([90, -90])("stays finite at latitude %d", (latitude) => {
    const ring = radiusPolygon({ latitude, longitude: 0 }, 2);
    expect(ring.flat().every(Number.isFinite)).toBe(true);
  });
});
