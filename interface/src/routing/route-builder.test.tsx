import { fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { TravelProfile } from "../device/types";
import { routePath, routePlan } from "../test/fixtures";
import { RouteBuilder, dwellSecondsFromInput, type RouteBuilderProps } from "./route-builder";
import { defaultRouteSpeeds, type RouteStopDraft } from "./travel-profiles";

function stops(count: number): RouteStopDraft[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `s${i}`,
    label: `Place ${i}`,
    latitude: 41 + i / 100,
    longitude: 2,
    dwellSeconds: 0,
  }));
}

function renderBuilder(overrides: Partial<RouteBuilderProps> = {}) {
  const callbacks = {
    onCapture: vi.fn(),
    onAddStop: vi.fn(),
    onRemoveStop: vi.fn(),
    onMoveStop: vi.fn(),
    onDwellChange: vi.fn(),
    onProfileChange: vi.fn(),
    onSpeedSourceChange: vi.fn(),
    onFixedSpeedChange: vi.fn(),
    onSpeedRangeChange: vi.fn(),
    onVariableSpeedChange: vi.fn(),
    onTrafficStopsChange: vi.fn(),
    onCalculate: vi.fn(),
  };
  const props: RouteBuilderProps = {
    stops: stops(3),
    activeStopId: null,
    profile: "walking",
    ...defaultRouteSpeeds("walking"),
    plan: null,
    calculating: false,
    error: null,
    ...callbacks,
    ...overrides,
  };
  const utils = render(<RouteBuilder {...props} />);
  return { ...utils, ...callbacks, props, user: userEvent.setup() };
}

// The stop entries of the route timeline, in order. Queries run within one entry (or the list):
// matching accessible names over the whole form is slow on a loaded machine once it holds 25 stops.
function stopEntries(): HTMLElement[] {
  return within(screen.getByRole("list", { name: "Route stops" })).getAllByRole("listitem");
}

function addStopButton(): HTMLElement {
  return screen.getByText("Add stop", { selector: "button" });
}

describe("stops", () => {
  it("names each stop by its place in the route and says what it waits for", () => {
    renderBuilder({
      stops: [
        { id: "a", label: "Home", latitude: 41, longitude: 2, dwellSeconds: 0 },
        { id: "b", label: "Choose stop", latitude: null, longitude: null, dwellSeconds: 0 },
        { id: "c", label: "Choose destination", latitude: null, longitude: null, dwellSeconds: 0 },
      ],
      activeStopId: "c",
    });
    expect(screen.getByText("3 stops \u00b7 follows streets")).toBeInTheDocument();
    const timeline = screen.getByRole("list", { name: "Route stops" });
    const [start, middle, end] = within(timeline).getAllByRole("listitem");
    expect(within(start).getByRole("button", { name: "Choose start on map" })).toHaveTextContent("StartHome");
    expect(within(middle).getByRole("button", { name: "Choose stop 2 on map" })).toHaveTextContent(
      "Stop 2Choose on map",
    );
    expect(within(end).getByRole("button", { name: "Choose destination on map" })).toHaveTextContent(
      "DestinationClick the map or choose a search result",
    );
    expect(end).toHaveClass("is-capturing");
    expect(start).not.toHaveClass("is-capturing");
  });

  it("disables moves past either end, removal at two stops and adding at 25", () => {
    const { rerender, props } = renderBuilder({ stops: stops(2) });
    const [first, second] = stopEntries();
    expect(within(first).getByRole("button", { name: "Move stop 1 earlier" })).toBeDisabled();
    expect(within(first).getByRole("button", { name: "Move stop 1 later" })).toBeEnabled();
    expect(within(second).getByRole("button", { name: "Move stop 2 later" })).toBeDisabled();
    expect(within(first).getByRole("button", { name: "Remove stop 1" })).toBeDisabled();
    expect(within(second).getByRole("button", { name: "Remove stop 2" })).toBeDisabled();
    expect(addStopButton()).toBeEnabled();

    rerender(<RouteBuilder {...props} stops={stops(25)} />);
    const entries = stopEntries();
    expect(entries).toHaveLength(25);
    expect(addStopButton()).toBeDisabled();
    expect(within(entries[12]).getByRole("button", { name: "Remove stop 13" })).toBeEnabled();
  });

  it("sends each tool's request with the stop's id", async () => {
    const { user, onCapture, onMoveStop, onRemoveStop, onAddStop } = renderBuilder();
    const [first, second, third] = stopEntries();
    await user.click(within(second).getByRole("button", { name: "Choose stop 2 on map" }));
    await user.click(within(third).getByRole("button", { name: "Set stop 3 on map" }));
    await user.click(within(second).getByRole("button", { name: "Move stop 2 earlier" }));
    await user.click(within(second).getByRole("button", { name: "Move stop 2 later" }));
    await user.click(within(first).getByRole("button", { name: "Remove stop 1" }));
    await user.click(addStopButton());
    expect(onCapture.mock.calls).toEqual([["s1"], ["s2"]]);
    expect(onMoveStop.mock.calls).toEqual([
      ["s1", -1],
      ["s1", 1],
    ]);
    expect(onRemoveStop).toHaveBeenCalledWith("s0");
    expect(onAddStop).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["", 0],
    ["abc", 0],
    ["-5", 0],
    ["2000", 86400],
    ["2.5", 150],
    ["45", 2700],
  ])("reads the stay %j as %d seconds", (text, seconds) => {
    expect(dwellSecondsFromInput(text)).toBe(seconds);
  });

  it("sends typed stays and shows them in whole minutes", () => {
    const { onDwellChange, rerender, props } = renderBuilder();
    const field = within(stopEntries()[1]).getByRole("spinbutton", { name: "Time at stop 2 in minutes" });
    fireEvent.change(field, { target: { value: "2.5" } });
    expect(onDwellChange).toHaveBeenLastCalledWith("s1", 150);
    rerender(<RouteBuilder {...props} stops={props.stops.map((s, i) => (i === 1 ? { ...s, dwellSeconds: 150 } : s))} />);
    expect(within(stopEntries()[1]).getByRole("spinbutton", { name: "Time at stop 2 in minutes" })).toHaveValue(3);
  });
});

describe("travel", () => {
  it("presses the chosen profile and offers the speed source only by car", async () => {
    const { user, onProfileChange, rerender, props } = renderBuilder();
    const group = screen.getByRole("group", { name: "Travel type" });
    expect(within(group).getByRole("button", { name: "Walk" })).toHaveAttribute("aria-pressed", "true");
    expect(within(group).getByRole("button", { name: "Car" })).toHaveAttribute("aria-pressed", "false");
    expect(screen.queryByText("Speed source")).toBeNull();
    await user.click(within(group).getByRole("button", { name: "Bike" }));
    expect(onProfileChange).toHaveBeenCalledWith("cycling");

    rerender(<RouteBuilder {...props} profile="driving" {...defaultRouteSpeeds("driving")} />);
    const source = screen.getByRole("group", { name: "Speed source" });
    expect(within(source).getByRole("button", { name: "Custom speed" })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByText("Car only")).toBeInTheDocument();
    expect(screen.getByText("Occasionally pauses for traffic lights.")).toBeInTheDocument();
  });

  it("treats an unknown profile as walking without pressing any button", () => {
    renderBuilder({ profile: "boat" as TravelProfile });
    const buttons = within(screen.getByRole("group", { name: "Travel type" })).getAllByRole("button");
    expect(buttons.every((button) => button.getAttribute("aria-pressed") === "false")).toBe(true);
    const minimum = screen.getByRole("slider", { name: "Minimum speed" });
    expect(minimum).toHaveAttribute("min", "2");
    expect(minimum).toHaveAttribute("max", "8");
    expect(minimum).toHaveAttribute("step", "0.5");
  });

  it("drops the pace block and variable speed for road limits, and shows the plan's coverage", async () => {
    const path = routePath(2, { roadSpeedMetersPerSecond: 10, speedLimitKnown: true });
    const { user, onSpeedSourceChange } = renderBuilder({
      profile: "driving",
      ...defaultRouteSpeeds("driving"),
      speedSource: "roadLimits",
      plan: routePlan({ profile: "driving", speedSource: "roadLimits", path, totalDistanceMeters: 100 }),
    });
    expect(screen.getByText("Uses posted limits where mapped. Estimates unknown sections from the road type.")).toBeVisible();
    expect(screen.getByText("100% posted limits \u00b7 0% estimated")).toBeVisible();
    expect(screen.queryByRole("group", { name: /Speed range|Fixed speed/ })).toBeNull();
    expect(screen.queryByRole("switch", { name: "Variable speed" })).toBeNull();
    expect(screen.getByRole("switch", { name: "Brief stops" })).toBeChecked();
    await user.click(screen.getByRole("button", { name: "Custom speed" }));
    expect(onSpeedSourceChange).toHaveBeenCalledWith("custom");
  });
});

describe("pace", () => {
  it("shows the variable range on the profile's scale and keeps the thumbs a step apart", () => {
    const { onSpeedRangeChange, props } = renderBuilder();
    expect(screen.getByRole("group", { name: "Speed range" })).toHaveTextContent("Variable pace3\u20136 km/h");
    const track = screen.getByRole("group", { name: "Selected speed range" });
    expect(track.style.getPropertyValue("--range-start")).toBe("16.667%");
    expect(track.style.getPropertyValue("--range-end")).toBe("66.667%");
    const minimum = screen.getByRole("slider", { name: "Minimum speed" });
    expect(minimum).toHaveAttribute("aria-valuetext", "3 km/h minimum");
    expect(screen.getByText("Minimum 3")).toBeInTheDocument();

    fireEvent.change(minimum, { target: { value: "7" } });
    expect(onSpeedRangeChange).toHaveBeenLastCalledWith(5.5 / 3.6, props.maxSpeedMetersPerSecond);
    fireEvent.change(screen.getByRole("slider", { name: "Maximum speed" }), { target: { value: "2" } });
    expect(onSpeedRangeChange).toHaveBeenLastCalledWith(props.minSpeedMetersPerSecond, 3.5 / 3.6);
    fireEvent.change(screen.getByRole("slider", { name: "Maximum speed" }), { target: { value: "7.5" } });
    expect(onSpeedRangeChange).toHaveBeenLastCalledWith(props.minSpeedMetersPerSecond, 7.5 / 3.6);
  });

  it("offers one slider for a fixed pace", async () => {
    const { onFixedSpeedChange, onVariableSpeedChange, user } = renderBuilder({ variableSpeed: false });
    expect(screen.getByRole("group", { name: "Fixed speed" })).toHaveTextContent("Fixed pace4.5 km/h");
    fireEvent.change(screen.getByRole("slider", { name: "Fixed speed" }), { target: { value: "6" } });
    expect(onFixedSpeedChange).toHaveBeenLastCalledWith(6 / 3.6);
    await user.click(screen.getByRole("switch", { name: "Variable speed" }));
    expect(onVariableSpeedChange).toHaveBeenCalledWith(true);
  });
});

describe("calculation", () => {
  it.each([
    ["no plan", {}, "Calculate street route", true],
    ["a plan", { plan: routePlan() }, "Recalculate route", true],
    ["a calculation running", { calculating: true }, "Calculating street route\u2026", false],
    [
      "a stop without location",
      { stops: [...stops(1), { id: "x", label: "", latitude: null, longitude: null, dwellSeconds: 0 }] },
      "Calculate street route",
      false,
    ],
  ] as const)("with %s the button reads %s", (_case, overrides, text, enabled) => {
    renderBuilder(overrides as Partial<RouteBuilderProps>);
    const button = screen.getByRole("button", { name: text });
    if (enabled) expect(button).toBeEnabled();
    else expect(button).toBeDisabled();
  });

  it("summarises the plan with the draft's stays and shows the error", () => {
    renderBuilder({
      plan: routePlan({ totalDistanceMeters: 9999, estimatedTravelSeconds: 20 }),
      error: "The street route could not be calculated.",
    });
    const summary = screen.getByRole("status");
    expect(summary).toHaveTextContent("10.0 km");
    expect(summary).toHaveTextContent("1 min including stops");
    expect(summary).toHaveTextContent("Ready");
    expect(screen.getByRole("alert")).toHaveTextContent("The street route could not be calculated.");
  });

  it("calls for the calculation", async () => {
    const { user, onCalculate } = renderBuilder();
    await user.click(screen.getByRole("button", { name: "Calculate street route" }));
    expect(onCalculate).toHaveBeenCalled();
  });
});
