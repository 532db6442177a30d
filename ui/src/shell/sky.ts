// The sky's arithmetic: the ground of each hour, the orb's arc, the seeded layout of its layers,
// the clock's words and hands. Drawing lives in Sky.tsx and Clock.tsx.

import type { WeatherState } from "../commands/shell";
import type { Ground } from "../lib/ground";

export const groundPhrases: Record<Ground, string> = {
  dawn: "before anyone else is up",
  morning: "the day is young",
  afternoon: "halfway",
  sunset: "golden hour",
  dusk: "winding down",
  night: "tomorrow is already written",
};

export const weatherWords: Record<WeatherState, string> = {
  clear: "clear",
  clouds: "cloudy",
  rain: "raining",
  storm: "storm",
  snow: "snow",
  wind: "windy",
};

// The orb's place for the hour: x in per cent of the width, y in pixels from the top, along a
// quadratic arc from the lower left through the top to the lower right.
export function orbPosition(hour: number): { x: number; y: number } {
  let t: number;
  if (hour >= 6 && hour <= 18) t = (hour - 6) / 12;
  else if (hour > 18) t = (hour - 18) / 12;
  else t = (hour + 6) / 12;
  const n = 1 - t;
  return {
    x: n * n * 13 + 2 * n * t * 50 + t * t * 87,
    y: n * n * 290 + 2 * n * t * -140 + t * t * 290,
  };
}

// The layout generator: the same layers on every start.
export function seededRandom(seed = 7): () => number {
  let state = seed;
  return () => {
    state = (state * 16807) % 2147483647;
    return state / 2147483647;
  };
}

const fixed = (value: number, digits: number) => Number(value.toFixed(digits));

export type Star = { left: number; top: number; size: number; delay: number };
export type Cloud = { width: number; height: number; left: number; top: number; duration: number; delay: number };
export type Drop = { left: number; duration: number; delay: number };
export type Flake = { size: number; left: number; duration: number; delay: number; sway: number };
export type Wisp = { left: number; top: number; width: number; duration: number; delay: number };
export type SkyLayout = { stars: Star[]; clouds: Cloud[]; drops: Drop[]; flakes: Flake[]; wisps: Wisp[] };

export function skyLayout(): SkyLayout {
  const r = seededRandom(7);
  const times = <T,>(n: number, make: () => T) => Array.from({ length: n }, make);
  const stars = times(70, () => ({
    left: fixed(r() * 100, 1),
    top: fixed(r() * 92, 1),
    size: fixed(0.6 + r() * 1.2, 1),
    delay: fixed(-r() * 3.8, 2),
  }));
  const clouds = times(5, () => ({
    width: Math.round(320 + r() * 380),
    height: Math.round(90 + r() * 70),
    left: Math.round(r() * 80 - 10),
    top: Math.round(4 + r() * 30),
    duration: Math.round(90 + r() * 80),
    delay: Math.round(-r() * 90),
  }));
  const drops = times(56, () => ({
    left: fixed(r() * 100, 1),
    duration: fixed(0.9 + r() * 0.7, 2),
    delay: fixed(-r() * 1.6, 2),
  }));
  const flakes = times(44, () => ({
    size: fixed(1.4 + r() * 1.8, 1),
    left: fixed(r() * 100, 1),
    duration: fixed(7 + r() * 7, 1),
    delay: fixed(-r() * 9, 1),
    sway: fixed(2.5 + r() * 2.5, 1),
  }));
  const wisps = times(9, () => ({
    left: Math.round(r() * 60 - 30),
    top: Math.round(r() * 90),
    width: Math.round(120 + r() * 220),
    duration: fixed(4.5 + r() * 3.5, 1),
    delay: fixed(-r() * 6, 1),
  }));
  return { stars, clouds, drops, flakes, wisps };
}

// Milliseconds to the next meteor (the first, then each following) and to the next lightning
// flash (the first, then each following), from the system's random numbers.
export const meteorDelay = (first: boolean, r = Math.random()) => (first ? 3000 + r * 8000 : 6000 + r * 14000);
export const lightningDelay = (first: boolean, r = Math.random()) => (first ? 2000 + r * 6000 : 8000 + r * 14000);

export function clockNote(ground: Ground, weather: WeatherState, place: string | null): string {
  return place ? `${place} · ${weatherWords[weather]}` : groundPhrases[ground];
}

// Hand angles in degrees for the dial.
export function handAngles(date: Date): { hour: number; minute: number; second: number } {
  const s = date.getSeconds();
  const m = date.getMinutes() + s / 60;
  return { hour: ((date.getHours() % 12) + m / 60) * 30, minute: m * 6, second: s * 6 };
}
