// The shell's background reads: the update state, the weather, the local models and the AI
// configuration. Their failures never reach the founder as errors; every timer stops when the
// shell goes away.

import { useCallback, useEffect, useRef, useState } from "react";
import type { AiConfig, InstallProgress, Route, RouteRow, UpdateStanding, Weather } from "../commands/shell";
import {
  installUpdate,
  listModels,
  readAiConfig,
  readModelRoutes,
  readUpdateStanding,
  readWeather,
  relaunchForUpdate,
} from "../commands/shell";
import { errorText } from "../lib/errors";
import { chooseLocalModel } from "./models";
import type { UpdateFacts } from "./update";
import { checkOnFocus, kCheckEvery } from "./update";

function useShown() {
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  return shown;
}

export type UpdateState = UpdateFacts & {
  checking: boolean;
  lastCheckAt: number | null;
  check: () => void;
  install: () => void;
  relaunch: () => void;
};

export function useUpdateState(): UpdateState {
  const shown = useShown();
  const [standing, setStanding] = useState<UpdateStanding | null>(null);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [installError, setInstallError] = useState<string | null>(null);
  const [installed, setInstalled] = useState(false);
  const [checking, setChecking] = useState(false);
  const [lastCheckAt, setLastCheckAt] = useState<number | null>(null);
  // Single-flight flags outside the drawn state.
  const checkRunning = useRef(false);
  const installRunning = useRef(false);
  const lastStart = useRef<number | null>(null);

  const check = useCallback(() => {
    if (checkRunning.current) return;
    checkRunning.current = true;
    lastStart.current = Date.now();
    setChecking(true);
    readUpdateStanding()
      .then((answer) => {
        if (shown.current) setStanding(answer);
      })
      .catch(() => {
        if (shown.current) setStanding(null);
      })
      .finally(() => {
        checkRunning.current = false;
        if (!shown.current) return;
        setChecking(false);
        setLastCheckAt(Date.now());
      });
  }, [shown]);

  const install = useCallback(() => {
    if (installRunning.current) return;
    installRunning.current = true;
    setInstallError(null);
    setProgress(null);
    installUpdate((p) => {
      if (!shown.current) return;
      setProgress(p);
      if (p.step === "installed") setInstalled(true);
    })
      .catch((e: unknown) => {
        if (!shown.current) return;
        setInstallError(errorText(e));
        setProgress(null);
      })
      .finally(() => {
        installRunning.current = false;
      });
  }, [shown]);

  const relaunch = useCallback(() => {
    relaunchForUpdate().catch(() => {});
  }, []);

  useEffect(() => {
    check();
    const timer = window.setInterval(check, kCheckEvery);
    const onFocus = () => {
      if (checkOnFocus(lastStart.current, Date.now())) check();
    };
    window.addEventListener("focus", onFocus);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, [check]);

  return { standing, progress, installError, installed, checking, lastCheckAt, check, install, relaunch };
}

export const kWeatherEvery = 30 * 60_000;

export function useWeather(): Weather {
  const shown = useShown();
  const [weather, setWeather] = useState<Weather>({ state: "clear", place: null });
  useEffect(() => {
    const read = () =>
      readWeather()
        .then((answer) => {
          if (shown.current) setWeather({ state: answer.state, place: answer.place ?? null });
        })
        .catch(() => {
          if (shown.current) setWeather({ state: "clear", place: null });
        });
    read();
    const timer = window.setInterval(read, kWeatherEvery);
    return () => window.clearInterval(timer);
  }, [shown]);
  return weather;
}

export type Health = "unknown" | "up" | "down";

export type ModelsState = {
  models: string[];
  selected: string | null;
  health: Health;
  select: (name: string) => void;
  refresh: () => void;
};

export function useLocalModels(chatAction: { route: Route; model: string | null } | null): ModelsState {
  const shown = useShown();
  const [models, setModels] = useState<string[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [health, setHealth] = useState<Health>("unknown");
  const refresh = useCallback(() => {
    listModels()
      .then((list) => {
        if (!shown.current) return;
        setModels(list);
        setSelected((current) => chooseLocalModel(list, current));
        setHealth("up");
      })
      .catch(() => {
        if (shown.current) setHealth("down");
      });
  }, [shown]);

  useEffect(() => {
    refresh();
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, [refresh]);

  // A chat action set to a local model that the server holds picks that model.
  const chatRoute = chatAction?.route ?? null;
  const chatModel = chatAction?.model ?? null;
  useEffect(() => {
    if (chatRoute === "local" && chatModel !== null && models.includes(chatModel)) setSelected(chatModel);
  }, [chatRoute, chatModel, models]);

  return { models, selected, health, select: setSelected, refresh };
}

export type AiState = {
  config: AiConfig | null;
  routes: RouteRow[];
  setConfig: (config: AiConfig) => void;
  refresh: () => void;
};

export function useAiConfig(): AiState {
  const shown = useShown();
  const [config, setConfigState] = useState<AiConfig | null>(null);
  const [routes, setRoutes] = useState<RouteRow[]>([]);
  const generation = useRef(0);

  const readRoutes = useCallback(() => {
    const mine = ++generation.current;
    readModelRoutes()
      .then((rows) => {
        if (shown.current && mine === generation.current) setRoutes(rows);
      })
      .catch(() => {
        if (shown.current && mine === generation.current) setRoutes([]);
      });
  }, [shown]);

  const refresh = useCallback(() => {
    readAiConfig()
      .then((answer) => {
        if (shown.current) setConfigState(answer);
      })
      .catch(() => {})
      .finally(() => {
        if (shown.current) readRoutes();
      });
  }, [shown, readRoutes]);

  const setConfig = useCallback(
    (next: AiConfig) => {
      setConfigState(next);
      readRoutes();
    },
    [readRoutes],
  );

  useEffect(() => {
    refresh();
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, [refresh]);

  return { config, routes, setConfig, refresh };
}

export function chatRoute(config: AiConfig | null): { route: Route; remoteModel: string | null; model: string | null } {
  const chat = config?.actions.find((a) => a.id === "chat");
  if (!chat) return { route: "local", remoteModel: null, model: null };
  return { route: chat.route, remoteModel: chat.route !== "local" ? chat.model : null, model: chat.model };
}
