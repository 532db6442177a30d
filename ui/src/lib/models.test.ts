import { describe, expect, it } from "vitest";
import { modelCatalogue } from "../commands/generated";
import { modelChoices as agentModelChoices } from "./agents";
import { modelChoices, modelLabel, providerModels } from "./models";

describe("the provider models", () => {
  it("are the back end's catalogue, in its order, with Default first where a route has one", () => {
    expect(providerModels("claude")).toBe(modelCatalogue.claude);
    expect(providerModels("openai")).toBe(modelCatalogue.openai);
    expect(providerModels("local")).toEqual([]);
    expect(modelChoices("claude", []).map((c) => c.label)).toEqual(["Default", ...modelCatalogue.claude.map((m) => m.label)]);
    expect(modelChoices("openai", ["llama3.1:8b"]).map((c) => c.id)).toEqual([null, ...modelCatalogue.openai.map((m) => m.id)]);
    expect(modelChoices("local", ["llama3.1:8b"])).toEqual([{ id: "llama3.1:8b", label: "llama3.1:8b" }]);
    expect(modelChoices("kelm", ["llama3.1:8b"])).toEqual([]);
    // An agent's choices are the same models, Default as null.
    expect(agentModelChoices("openai", [])).toEqual([null, ...modelCatalogue.openai.map((m) => m.id)]);
    expect(agentModelChoices("local", ["gemma3:4b"])).toEqual([null, "gemma3:4b"]);
  });

  it("label a model by the catalogue, an unknown one by its id, and none as Default", () => {
    expect(modelLabel("openai", "gpt-6-luna")).toBe("GPT-6 Luna");
    expect(modelLabel("claude", "claude-sonnet-5-5")).toBe("Sonnet 5.5");
    expect(modelLabel("claude", "gpt-6-luna")).toBe("gpt-6-luna");
    expect(modelLabel("local", "llama3.1:8b")).toBe("llama3.1:8b");
    expect(modelLabel("openai", null)).toBe("Default");
  });
});
