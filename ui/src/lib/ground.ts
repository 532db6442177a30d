// The ground of the hour: the part of the day the page's light follows, by the local hour.

export type Ground = "night" | "dawn" | "morning" | "afternoon" | "sunset" | "dusk";

export function groundOf(hour: number): Ground {
  if (hour < 5) return "night";
  if (hour < 8) return "dawn";
  if (hour < 12) return "morning";
  if (hour < 16) return "afternoon";
  if (hour < 19) return "sunset";
  if (hour < 21) return "dusk";
  return "night";
}
