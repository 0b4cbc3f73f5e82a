// The cases of the page-host protocol (tests/contract/host_protocol.json) against the page's fake host: the
// host's own suite runs the same cases against the real modules, so where the fake answers otherwise than
// the host, one side fails.

import contract from "../../tests/contract/host_protocol.json";
import { invokeCommand, type CommandArgs } from "../host/invoke";
import { fakeHost } from "./fakeHost";
import { resetFakeStores } from "./fakeStore";

interface Step {
  command: string;
  args?: CommandArgs;
  answer?: unknown;
  fails?: string;
  keep?: string;
}

const host = fakeHost();
const encoder = new TextEncoder();

// "${grant:NAME}" and "${KEPT}" replaced, in keys and values alike; "${number}" and "${string}" are left for
// `expectMatch`.
function substituted(value: unknown, known: Map<string, unknown>): unknown {
  if (typeof value === "string") {
    const name = /^\$\{(.*)\}$/.exec(value)?.[1];
    return name !== undefined && known.has(name) ? known.get(name) : value;
  }
  if (Array.isArray(value)) return value.map((item) => substituted(item, known));
  if (typeof value === "object" && value !== null) {
    return Object.fromEntries(
      Object.entries(value).map(([key, item]) => [String(substituted(key, known)), substituted(item, known)]),
    );
  }
  return value;
}

// The expected value with its "${number}" and "${string}" taken by what came, where it is of that kind.
function matched(got: unknown, expected: unknown): unknown {
  if (expected === "${number}" && typeof got === "number") return got;
  if (expected === "${string}" && typeof got === "string") return got;
  if (Array.isArray(expected) && Array.isArray(got)) return expected.map((item, i) => matched(got[i], item));
  if (typeof expected === "object" && expected !== null && typeof got === "object" && got !== null) {
    const from = got as Record<string, unknown>;
    return Object.fromEntries(Object.entries(expected).map(([key, item]) => [key, matched(from[key], item)]));
  }
  return expected;
}

describe.each(contract.cases.map((c) => [c.name, c.steps as Step[]] as const))("%s", (_, steps) => {
  it("is answered by the fake host as by the host", async () => {
    resetFakeStores();
    const known = new Map<string, unknown>();
    for (const [name, content] of Object.entries(contract.files)) {
      const grant = `grant-${name}`;
      host.grantedBytes.set(grant, encoder.encode(content));
      known.set(`grant:${name}`, grant);
    }
    for (const [index, step] of steps.entries()) {
      const where = `step ${index + 1}: ${step.command} ${JSON.stringify(step.args ?? {})}`;
      const args = substituted(step.args ?? {}, known) as CommandArgs;
      const outcome = await invokeCommand(step.command, args).then(
        (value) => ({ value }),
        (failure: unknown) => ({ failure }),
      );
      if (step.fails !== undefined) {
        expect(outcome, where).toEqual({ failure: step.fails });
        continue;
      }
      const expected = substituted(step.answer, known);
      expect(outcome, where).toEqual({ value: matched("value" in outcome ? outcome.value : undefined, expected) });
      if (step.keep && "value" in outcome) known.set(step.keep, outcome.value);
    }
  });
});
