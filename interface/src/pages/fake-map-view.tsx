// Stands in for MapView in page tests (the map library needs WebGL, which jsdom lacks): remembers the
// props the page gave it and lets a test pick a place as a click on the map would.
import { act } from "@testing-library/react";
import { useEffect } from "react";
import type { MapLocation, MapViewProps } from "../map/map-view";

export const fakeMapView: { props: MapViewProps | null; created: number } = { props: null, created: 0 };

export function FakeMapView(props: MapViewProps) {
  fakeMapView.props = props;
  useEffect(() => {
    fakeMapView.created += 1;
  }, []);
  return <section className="map-canvas-wrap" aria-label="Interactive location map" />;
}

export function mapProps(): MapViewProps {
  if (!fakeMapView.props) throw new Error("the map view is not shown");
  return fakeMapView.props;
}

/** A click on the map (or a marker drag, with its label). */
export function pickOnMap(latitude: number, longitude: number, label: MapLocation["label"] = "Selected on map") {
  act(() => mapProps().onSelect({ latitude, longitude, label }));
}
