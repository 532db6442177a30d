// The sky behind every screen: its ground follows the local hour, its layers the weather. While
// shown it marks the document's root element with the ground, weather and mood the style sheet
// colours by.

import type { ReactNode } from "react";
import { useEffect, useMemo, useState } from "react";
import type { WeatherState } from "../commands/shell";
import { prefersReducedMotion } from "./motion";
import { groundOf } from "../lib/ground";
import { lightningDelay, meteorDelay, orbPosition, skyLayout } from "./sky";

type Props = {
  hour?: number | null;
  weather: WeatherState;
  mood?: string;
  children?: ReactNode;
  dragRegion?: boolean;
};

type Meteor = { id: number; left: number; top: number };

function useCurrentHour(fixed: number | null | undefined): number {
  const [hour, setHour] = useState(() => new Date().getHours());
  useEffect(() => {
    if (fixed !== null && fixed !== undefined) return;
    const timer = window.setInterval(() => setHour(new Date().getHours()), 60_000);
    return () => window.clearInterval(timer);
  }, [fixed]);
  return fixed ?? hour;
}

const layout = skyLayout();

export function Sky({ hour: fixedHour, weather, mood = "violet", children, dragRegion = false }: Props) {
  const hour = useCurrentHour(fixedHour);
  const ground = groundOf(hour);
  const orb = orbPosition(hour);
  const reduced = useMemo(prefersReducedMotion, []);
  const [meteors, setMeteors] = useState<Meteor[]>([]);
  const [flash, setFlash] = useState(0);

  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute("data-ground", ground);
    root.setAttribute("data-weather", weather);
    root.setAttribute("data-mood", mood);
    return () => {
      root.removeAttribute("data-ground");
      root.removeAttribute("data-weather");
      root.removeAttribute("data-mood");
    };
  }, [ground, weather, mood]);

  useEffect(() => {
    if (reduced || (ground !== "dusk" && ground !== "night")) return;
    const timers = new Set<number>();
    let next = 1;
    const schedule = (first: boolean) => {
      const t = window.setTimeout(() => {
        timers.delete(t);
        const id = next++;
        setMeteors((old) => [...old, { id, left: Math.random() * 70, top: Math.random() * 45 }]);
        const gone = window.setTimeout(() => {
          timers.delete(gone);
          setMeteors((old) => old.filter((m) => m.id !== id));
        }, 1500);
        timers.add(gone);
        schedule(false);
      }, meteorDelay(first));
      timers.add(t);
    };
    schedule(true);
    return () => {
      for (const t of timers) window.clearTimeout(t);
      setMeteors([]);
    };
  }, [ground, reduced]);

  useEffect(() => {
    if (reduced || weather !== "storm") return;
    let timer = 0;
    const schedule = (first: boolean) => {
      timer = window.setTimeout(() => {
        setFlash((n) => n + 1);
        schedule(false);
      }, lightningDelay(first));
    };
    schedule(true);
    return () => window.clearTimeout(timer);
  }, [weather, reduced]);

  const cloudy = weather === "clouds" || weather === "rain" || weather === "storm";
  const dim = cloudy || weather === "snow";
  return (
    <div
      className="sky"
      data-ground={ground}
      data-weather={weather}
      data-mood={mood}
      data-drag-region={dragRegion ? "" : undefined}
    >
      <div className="sky-glow" style={{ left: `${orb.x}%`, top: `${orb.y + 120}px` }} />
      <div className="sky-stars">
        {layout.stars.map((s, i) => (
          <span
            key={i}
            className="star"
            style={{ left: `${s.left}%`, top: `${s.top}%`, width: `${s.size}px`, height: `${s.size}px`, animationDelay: `${s.delay}s` }}
          />
        ))}
      </div>
      <div className="sky-meteors">
        {meteors.map((m) => (
          <span key={m.id} className="meteor" style={{ left: `${m.left}%`, top: `${m.top}%` }} />
        ))}
      </div>
      {cloudy || weather === "wind" ? (
        <div className={`sky-clouds${weather === "wind" ? " sky-clouds-fast" : ""}${weather === "storm" ? " sky-clouds-dark" : ""}`}>
          {layout.clouds.map((c, i) => (
            <span
              key={i}
              className="cloud"
              style={{
                width: `${c.width}px`,
                height: `${c.height}px`,
                left: `${c.left}%`,
                top: `${c.top}%`,
                animationDuration: `${weather === "wind" ? c.duration / 3 : c.duration}s`,
                animationDelay: `${c.delay}s`,
              }}
            />
          ))}
        </div>
      ) : null}
      {dim ? <div className="sky-gloom" /> : null}
      {weather === "rain" || weather === "storm" ? (
        <div className={`sky-rain${weather === "storm" ? " sky-rain-heavy" : ""}`}>
          {layout.drops.map((d, i) => (
            <span key={i} className="drop" style={{ left: `${d.left}%`, animationDuration: `${d.duration}s`, animationDelay: `${d.delay}s` }} />
          ))}
        </div>
      ) : null}
      {weather === "snow" ? (
        <div className="sky-snow">
          {layout.flakes.map((f, i) => (
            <span
              key={i}
              className="flake"
              style={{
                left: `${f.left}%`,
                width: `${f.size}px`,
                height: `${f.size}px`,
                animationDuration: `${f.duration}s, ${f.sway}s`,
                animationDelay: `${f.delay}s, ${f.delay}s`,
              }}
            />
          ))}
        </div>
      ) : null}
      {weather === "wind" ? (
        <div className="sky-wind">
          {layout.wisps.map((w, i) => (
            <span
              key={i}
              className="wisp"
              style={{ left: `${w.left}%`, top: `${w.top}%`, width: `${w.width}px`, animationDuration: `${w.duration}s`, animationDelay: `${w.delay}s` }}
            />
          ))}
        </div>
      ) : null}
      {flash > 0 ? <div key={flash} className="sky-lightning" /> : null}
      <div className={`sky-orb${dim ? " sky-orb-soft" : ""}`} style={{ left: `${orb.x}%`, top: `${orb.y}px` }} />
      <div className="sky-mirror" style={{ left: `${orb.x}%` }} />
      <div className="sky-grain" />
      <div className="sky-content">{children}</div>
    </div>
  );
}
