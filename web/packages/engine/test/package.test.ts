import { describe, expect, it } from "vitest";
import * as engine from "@tavro/engine";

describe("@tavro/engine", () => {
  it("resolves through the workspace alias", () => {
    expect(typeof engine).toBe("object");
  });
});
