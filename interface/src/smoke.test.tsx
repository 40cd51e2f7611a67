import { expect, test } from "vitest";
import { render, screen } from "@testing-library/react";

test("renders", () => {
  render(<h1>Quorvane</h1>);
  expect(screen.getByRole("heading", { name: "Quorvane" })).toBeInTheDocument();
});
