// Unmounts what a test drew and forgets the bridge's transport, so tests never see each other.
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { resetBridge, setTransport } from "./bridge/bridge";
import { resetStorageKeeping } from "./bridge/pageStorage";

// The machines that run these share their cores with builds: waiting for what a user would see
// gets more time than the one second a quiet machine needs.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
  resetBridge();
  resetStorageKeeping();
  setTransport(null);
  window.localStorage.clear();
});
