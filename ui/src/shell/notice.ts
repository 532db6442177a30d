// Where a click on a desktop notification takes the founder. The target is a text such as
// "thread:<conversation id>", "mail", "settings:<section>" or "quest:<quest id>".

export type NoticeAction =
  | { kind: "thread"; thread: string }
  | { kind: "mail" }
  | { kind: "settings"; section: string }
  | { kind: "quest"; quest: string }
  | { kind: "none" };

export function noticeAction(target: unknown): NoticeAction {
  if (typeof target !== "string") return { kind: "none" };
  const colon = target.indexOf(":");
  const scheme = colon === -1 ? target : target.slice(0, colon);
  const rest = colon === -1 ? "" : target.slice(colon + 1);
  if (scheme === "thread") return rest !== "" ? { kind: "thread", thread: rest } : { kind: "none" };
  if (scheme === "mail") return { kind: "mail" };
  if (scheme === "settings") return { kind: "settings", section: rest === "" ? "notifications" : rest };
  if (target.startsWith("quest:")) {
    const quest = rest.trim();
    return quest !== "" ? { kind: "quest", quest } : { kind: "none" };
  }
  return { kind: "none" };
}
