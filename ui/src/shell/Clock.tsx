// The clock in the top right corner: time, date and a line about the day or the weather, with a
// dial. Ticks every second, or every minute when the system asks for reduced motion.

import { useEffect, useMemo, useState } from "react";
import type { WeatherState } from "../commands/shell";
import { prefersReducedMotion } from "./motion";
import { groundOf } from "../lib/ground";
import { clockNote, handAngles } from "./sky";

type Props = { weather: WeatherState; place: string | null };

function point(angle: number, radius: number): { x: number; y: number } {
  const rad = ((angle - 90) * Math.PI) / 180;
  return { x: 50 + radius * Math.cos(rad), y: 50 + radius * Math.sin(rad) };
}

function Hand({ angle, from, to, className }: { angle: number; from: number; to: number; className: string }) {
  const a = point(angle, from);
  const b = point(angle, to);
  return <line className={className} x1={a.x} y1={a.y} x2={b.x} y2={b.y} />;
}

// Made once: making a formatter costs far more than using it, and the clock ticks every second.
let formats: { time: Intl.DateTimeFormat; date: Intl.DateTimeFormat } | null = null;
function clockFormats() {
  formats ??= {
    time: new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" }),
    date: new Intl.DateTimeFormat(undefined, { weekday: "long", month: "long", day: "numeric" }),
  };
  return formats;
}

export function Clock({ weather, place }: Props) {
  const reduced = useMemo(prefersReducedMotion, []);
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(new Date()), reduced ? 60_000 : 1000);
    return () => window.clearInterval(timer);
  }, [reduced]);

  const time = clockFormats().time.format(now);
  const date = clockFormats().date.format(now);
  const note = clockNote(groundOf(now.getHours()), weather, place);
  const hands = handAngles(now);
  return (
    <div className="clock" role="group" aria-label="Date, time and weather">
      <svg className="clock-dial" viewBox="0 0 100 100" aria-hidden="true">
        <circle className="clock-face" cx="50" cy="50" r="46" />
        {Array.from({ length: 12 }, (_, i) => {
          const major = i % 3 === 0;
          return <Hand key={i} angle={i * 30} from={major ? 33 : 37} to={41} className={major ? "tick tick-major" : "tick"} />;
        })}
        <Hand angle={hands.hour} from={0} to={23} className="hand hand-hour" />
        <Hand angle={hands.minute} from={0} to={33} className="hand hand-minute" />
        {reduced ? null : <Hand angle={hands.second} from={-8} to={36} className="hand hand-second" />}
        <circle className="clock-pin" cx="50" cy="50" r="2.5" />
      </svg>
      <div className="clock-text">
        <div className="clock-time">{time}</div>
        <div className="clock-date">{date}</div>
        <div className="clock-note">{note}</div>
      </div>
    </div>
  );
}
