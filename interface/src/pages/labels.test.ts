import { describe, expect, it } from "vitest";
import { connectionLabel, formatLocalTime, formatStateLabel } from "./labels";

describe("formatStateLabel", () => {
  it.each([
    ["notPaired", "Not paired"],
    ["notRequired", "Not required"],
    ["notMounted", "Not Mounted"],
    ["unlocked", "Unlocked"],
    ["trusted", "Trusted"],
    ["required", "Required"],
    ["unknown", "Unknown"],
    ["mounting", "Mounting"],
    ["restoring", "Restoring"],
    ["failed", "Failed"],
    ["", ""],
  ])("%s reads %s", (value, label) => {
    expect(formatStateLabel(value)).toBe(label);
  });
});

describe("connectionLabel", () => {
  it.each([
    ["usb", "USB connected"],
    ["network", "Network connection"],
    ["disconnected", "Disconnected"],
  ])("%s reads %s", (state, label) => {
    expect(connectionLabel(state)).toBe(label);
  });
});

describe("formatLocalTime", () => {
  it("shows a stored time with a medium date and a short time of the user's locale", () => {
    const stamp = "2024-05-01T10:11:12.345Z";
    const expected = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" }).format(
      new Date(stamp),
    );
    expect(formatLocalTime(stamp)).toBe(expected);
  });

  it("leaves an unreadable time as it is", () => {
    expect(formatLocalTime("yesterday")).toBe("yesterday");
  });
});
