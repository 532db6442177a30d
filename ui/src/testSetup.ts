// Unmounts what a test drew and forgets the bridge's transport, so tests never see each other.
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { resetBridge, setTransport } from "./bridge/bridge";

afterEach(() => {
  cleanup();
  resetBridge();
  setTransport(null);
  window.localStorage.clear();
});
