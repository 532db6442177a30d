import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { restoreStorage } from "./bridge/pageStorage";
import { App } from "./shell/App";
import { installColorMixFallback } from "./shell/colorMix";
import "./styles.css";

installColorMixFallback();
// Every view reads the page's storage when it first draws, so the program's copy is in place first.
restoreStorage().finally(() =>
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
