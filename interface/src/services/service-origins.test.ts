import { afterEach, describe, expect, it, vi } from "vitest";

type Given = { __QUORVANE_SERVICE_ORIGINS__?: Record<string, unknown> };

async function load(given?: Record<string, unknown>) {
  vi.resetModules();
  if (given) (globalThis as Given).__QUORVANE_SERVICE_ORIGINS__ = given;
  return import("./service-origins");
}

afterEach(() => {
  delete (globalThis as Given).__QUORVANE_SERVICE_ORIGINS__;
});

describe("service origins", () => {
  it("are the public services without a setting", async () => {
    const origins = await load();
    expect(origins.GEOCODING_ORIGIN).toBe("https://nominatim.openstreetmap.org");
    expect(origins.TILE_ORIGIN).toBe("https://tile.openstreetmap.org");
  });

  it("follow what a test build hands the page, each setting on its own", async () => {
    const origins = await load({
      QUORVANE_GEOCODING_ORIGIN: "http://127.0.0.1:48511",
      QUORVANE_STYLE_ORIGIN: "http://127.0.0.1:48513/",
      QUORVANE_ROUTING_ORIGIN: "  ",
      QUORVANE_TILE_ORIGIN: 7,
    });
    expect(origins.GEOCODING_ORIGIN).toBe("http://127.0.0.1:48511");
    expect(origins.STYLE_ORIGIN).toBe("http://127.0.0.1:48513");
    expect(origins.ROUTING_ORIGIN).toBe("https://valhalla1.openstreetmap.de");
    expect(origins.TILE_ORIGIN).toBe("https://tile.openstreetmap.org");
  });
});
