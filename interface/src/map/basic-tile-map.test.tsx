import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { latitudeToTileY, longitudeToTileX, tileXToLongitude, tileYToLatitude } from "./map-styles";
import { BasicTileMap, arrowKeyCenter, draggedCenter, gridPointLocation } from "./map-view";

vi.mock("./map-library", async () => (await import("./fake-map-library")).fakeMapModule);

// jsdom has no pointer events; a mouse event with a pointer id serves the view's handlers.
class TestPointerEvent extends MouseEvent {
  readonly pointerId: number;
  constructor(type: string, init: PointerEventInit = {}) {
    super(type, init);
    this.pointerId = init.pointerId ?? 0;
  }
}

beforeEach(() => {
  vi.stubGlobal("PointerEvent", TestPointerEvent);
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const TARGET = { latitude: 42.3916389, longitude: 1.8135278, label: "Required test center" };

describe("arrowKeyCenter", () => {
  it.each([
    ["ArrowUp", 11, { latitude: 84.99, longitude: 0 }, { latitude: 85, longitude: 0 }],
    ["ArrowDown", 11, { latitude: -84.99, longitude: 0 }, { latitude: -85, longitude: 0 }],
    ["ArrowUp", 11, { latitude: 10, longitude: 0 }, { latitude: 10.08, longitude: 0 }],
    ["ArrowLeft", 3, { latitude: 0, longitude: 0 }, { latitude: 0, longitude: -20.48 }],
    ["ArrowRight", 12, { latitude: 0, longitude: 0 }, { latitude: 0, longitude: 0.04 }],
  ])("%s at zoom %d moves %j to %j", (key, zoom, from, to) => {
    const moved = arrowKeyCenter(from, zoom, key);
    expect(moved?.latitude).toBeCloseTo(to.latitude, 10);
    expect(moved?.longitude).toBeCloseTo(to.longitude, 10);
  });

  it("ignores other keys", () => {
    expect(arrowKeyCenter({ latitude: 0, longitude: 0 }, 11, "Enter")).toBeNull();
  });
});

describe("grid geometry", () => {
  it("finds the location under a point of the grid", () => {
    const cx = Math.floor(longitudeToTileX(TARGET.longitude, 11));
    const cy = Math.floor(latitudeToTileY(TARGET.latitude, 11));
    const middle = gridPointLocation(TARGET, 11, 0.5, 0.5);
    expect(middle.longitude).toBeCloseTo(tileXToLongitude(cx + 0.5, 11), 10);
    expect(middle.latitude).toBeCloseTo(tileYToLatitude(cy + 0.5, 11), 10);
    const corner = gridPointLocation(TARGET, 11, 0, 0);
    expect(corner.longitude).toBeCloseTo(tileXToLongitude(cx - 1, 11), 10);
  });

  it("moves the centre against the drag, two tiles per visible width", () => {
    const x = longitudeToTileX(TARGET.longitude, 11);
    const moved = draggedCenter(TARGET, 11, 0.5, 0);
    expect(longitudeToTileX(moved.longitude, 11)).toBeCloseTo(x - 1, 9);
    expect(moved.latitude).toBeCloseTo(TARGET.latitude, 9);
  });
});

function renderBasic(active = false) {
  const onSelect = vi.fn();
  const onRetry = vi.fn();
  const utils = render(<BasicTileMap target={TARGET} active={active} onSelect={onSelect} onRetry={onRetry} />);
  const grid = screen.getByRole("application");
  const root = screen.getByLabelText("Fallback interactive map");
  const box = { left: 0, top: 0, right: 0, bottom: 0, x: 0, y: 0, toJSON: () => ({}) };
  vi.spyOn(grid, "getBoundingClientRect").mockReturnValue({ ...box, width: 900, height: 600 } as DOMRect);
  vi.spyOn(root, "getBoundingClientRect").mockReturnValue({ ...box, width: 600, height: 400 } as DOMRect);
  const sources = () => screen.getAllByRole("presentation", { hidden: true }).map((img) => img.getAttribute("src"));
  const press = (dx: number, dy: number) => {
    fireEvent.pointerDown(grid, { button: 0, clientX: 450, clientY: 300, pointerId: 1 });
    fireEvent.pointerUp(grid, { button: 0, clientX: 450 + dx, clientY: 300 + dy, pointerId: 1 });
    fireEvent.click(grid, { clientX: 450 + dx, clientY: 300 + dy });
  };
  return { ...utils, onSelect, onRetry, grid, sources, press };
}

describe("BasicTileMap", () => {
  it("shows nine tiles around the centre tile", () => {
    const { sources } = renderBasic();
    const cx = Math.floor(longitudeToTileX(TARGET.longitude, 11));
    const cy = Math.floor(latitudeToTileY(TARGET.latitude, 11));
    expect(sources()).toHaveLength(9);
    expect(sources()[0]).toBe(`https://tile.openstreetmap.org/11/${cx - 1}/${cy - 1}.png`);
    expect(sources()[4]).toBe(`https://tile.openstreetmap.org/11/${cx}/${cy}.png`);
  });

  it("selects the point under a press that moves 4 px, and pans without selecting on 5 px", () => {
    const { press, onSelect, sources } = renderBasic();
    const before = sources();
    press(4, 0);
    const expected = gridPointLocation(TARGET, 11, 454 / 900, 0.5);
    expect(onSelect).toHaveBeenCalledTimes(1);
    expect(onSelect.mock.calls[0][0].label).toBe("Selected on backup map");
    expect(onSelect.mock.calls[0][0].longitude).toBeCloseTo(expected.longitude, 10);
    expect(sources()).toEqual(before);

    onSelect.mockClear();
    press(300, 0); // 300 px of a 600 px area: one tile to the west
    expect(onSelect).not.toHaveBeenCalled();
    expect(sources()).not.toEqual(before);
  });

  it("selects nothing while a simulation is active", () => {
    const { press, onSelect, container } = renderBasic(true);
    press(0, 0);
    expect(onSelect).not.toHaveBeenCalled();
    expect(container.querySelector(".map-raster-pin")).toHaveClass("is-active");
  });

  it("keeps the zoom within 3 to 18 for the buttons, keys and wheel", () => {
    const { grid } = renderBasic();
    for (let i = 0; i < 7; i += 1) fireEvent.click(screen.getByRole("button", { name: "Zoom in" }));
    expect(grid).toHaveAttribute("data-zoom", "18");
    fireEvent.click(screen.getByRole("button", { name: "Zoom in" }));
    fireEvent.keyDown(grid, { key: "+" });
    fireEvent.keyDown(grid, { key: "=" });
    fireEvent.wheel(grid, { deltaY: -100 });
    expect(grid).toHaveAttribute("data-zoom", "18");
    for (let i = 0; i < 16; i += 1) fireEvent.keyDown(grid, { key: "-" });
    fireEvent.wheel(grid, { deltaY: 100 });
    fireEvent.click(screen.getByRole("button", { name: "Zoom out" }));
    expect(grid).toHaveAttribute("data-zoom", "3");
  });

  it("lets unhandled keys through to the page", () => {
    const { grid } = renderBasic();
    expect(fireEvent.keyDown(grid, { key: "ArrowUp" })).toBe(false);
    expect(fireEvent.keyDown(grid, { key: "Tab" })).toBe(true);
  });

  it("moves only the pin when the target changes elsewhere", () => {
    const { rerender, sources, onSelect, onRetry, container } = renderBasic();
    const before = sources();
    const pin = container.querySelector<HTMLElement>(".map-raster-pin")!;
    const left = pin.style.left;
    rerender(
      <BasicTileMap target={{ ...TARGET, longitude: 1.9 }} active={false} onSelect={onSelect} onRetry={onRetry} />,
    );
    expect(sources()).toEqual(before);
    expect(pin.style.left).not.toBe(left);
  });

  it("offers a retry of the interactive map and credits OpenStreetMap", () => {
    const { onRetry } = renderBasic();
    fireEvent.click(screen.getByRole("button", { name: "Retry MapLibre" }));
    expect(onRetry).toHaveBeenCalled();
    const link = screen.getByRole("link", { name: "\u00a9 OpenStreetMap contributors" });
    expect(link).toHaveAttribute("href", "https://www.openstreetmap.org/copyright");
    expect(link).toHaveAttribute("target", "_blank");
    expect(link).toHaveAttribute("rel", "noreferrer");
  });
});
