import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Address, addressPieces } from "./Address";

describe("an address in a narrow column", () => {
  it("may break only after the @ and before a dot", () => {
    const cases: [string, string[]][] = [
      ["founder@acme.example", ["founder@", "acme", ".example"]],
      ["first.last@mail.acme.co.uk", ["first", ".last@", "mail", ".acme", ".co", ".uk"]],
      ["@.x", ["@", ".x"]],
      ["plain", ["plain"]],
      ["", []],
    ];
    for (const [address, want] of cases) expect(addressPieces(address), address).toEqual(want);
  });

  it("draws the whole address as its text, with a break chance between pieces", () => {
    const { container } = render(<Address address="sales@acme.example" />);
    expect(container.textContent).toBe("sales@acme.example");
    expect(container.querySelectorAll("wbr")).toHaveLength(2);
  });
});
