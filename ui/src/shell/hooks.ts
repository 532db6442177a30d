// The shell's background reads: the update state, the weather, the local models and the AI
// configuration. Their failures never reach the founder as errors: each falls back as its hook
// says. Every timer stops when the shell goes away.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { UpdateProgress, Weather } from "../commands/shell";
import type { AiConfig, Route, RouteStatus, UpdateStanding } from "../commands/generated";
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
import type { Health } from "../lib/useCommand";
import { useCommand } from "../lib/useCommand";
import { useShown } from "../lib/useShown";
import type { ModelsState } from "../views/view";
import { chooseLocalModel } from "./models";
import type { UpdateState } from "../lib/update";
import { checkOnFocus, kCheckEvery } from "../lib/update";

export function useUpdateState(): UpdateState {
  const shown = useShown();
  const [standing, setStanding] = useState<UpdateStanding | null>(null);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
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

const kClearSky: Weather = { state: "clear", place: null };

// A failed read shows a clear sky until the next read answers.
export function useWeather(): Weather {
  const read = useCommand(readWeather, []);
  const { reload } = read;
  useEffect(() => {
    const timer = window.setInterval(reload, kWeatherEvery);
    return () => window.clearInterval(timer);
  }, [reload]);
  const answer = read.error ? undefined : read.data;
  return useMemo(() => (answer ? { state: answer.state, place: answer.place ?? null } : kClearSky), [answer]);
}

const kNoModels: string[] = [];

// A failed read marks the server "down" and keeps the list it last gave.
export function useLocalModels(chatAction: { route: Route; model: string | null } | null): ModelsState {
  const read = useCommand(listModels, []);
  const { reload } = read;
  const models = read.data ?? kNoModels;
  const [selected, setSelected] = useState<string | null>(null);
  const health: Health = read.error ? "down" : read.data ? "up" : "unknown";

  useEffect(() => {
    window.addEventListener("focus", reload);
    return () => window.removeEventListener("focus", reload);
  }, [reload]);

  // Every answer chooses again, keeping the founder's choice while the list still holds it.
  useEffect(() => {
    if (read.data) setSelected((current) => chooseLocalModel(read.data!, current));
  }, [read.data]);

  // A chat action set to a local model that the server holds picks that model.
  const chatRoute = chatAction?.route ?? null;
  const chatModel = chatAction?.model ?? null;
  useEffect(() => {
    if (chatRoute === "local" && chatModel !== null && models.includes(chatModel)) setSelected(chatModel);
  }, [chatRoute, chatModel, models]);

  const error = read.error ? read.error.message : null;
  return { models, selected, health, error, select: setSelected, refresh: reload };
}

export type AiState = {
  config: AiConfig | null;
  routes: RouteStatus[];
  // Why the route rows could not be read, as the command said it.
  routesError: string | null;
  setConfig: (config: AiConfig) => void;
  refresh: () => void;
};

const kNoRoutes: RouteStatus[] = [];

// The route rows are first read once the configuration has been read; after that both are read
// again on every focus. A failed configuration read keeps the last configuration; a failed route
// read gives no rows.
export function useAiConfig(): AiState {
  const config = useCommand(readAiConfig, []);
  const configKnown = config.data !== undefined || config.error !== null;
  const routes = useCommand(configKnown ? readModelRoutes : null, [configKnown]);
  const { reload: reloadConfig, set: takeConfig } = config;
  const { reload: reloadRoutes } = routes;

  const refresh = useCallback(() => {
    reloadConfig();
    reloadRoutes();
  }, [reloadConfig, reloadRoutes]);

  const setConfig = useCallback(
    (next: AiConfig) => {
      takeConfig(next);
      reloadRoutes();
    },
    [takeConfig, reloadRoutes],
  );

  useEffect(() => {
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, [refresh]);

  return {
    config: config.data ?? null,
    routes: routes.error ? kNoRoutes : (routes.data ?? kNoRoutes),
    routesError: routes.error ? routes.error.message : null,
    setConfig,
    refresh,
  };
}

export function chatRoute(config: AiConfig | null): { route: Route; remoteModel: string | null; model: string | null } {
  const chat = config?.actions.find((a) => a.id === "chat");
  if (!chat) return { route: "local", remoteModel: null, model: null };
  return { route: chat.route, remoteModel: chat.route !== "local" ? chat.model : null, model: chat.model };
}
