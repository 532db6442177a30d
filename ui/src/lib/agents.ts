// The page's view of an agent, the chief of staff used while the store holds no agents, and the
// initials shown beside a name.

export type PageAgent = {
  id: string;
  name: string;
  role: string;
  prompt: string;
  model: string | null;
  builtin: boolean;
  createdAt: string;
};

export const defaultAgent: PageAgent = {
  id: "kelm",
  name: "Kelm",
  role: "Chief of staff",
  prompt: [
    "You are Kelm, chief of staff to a founder.",
    "",
    "Your job is to save them the half hour a day they spend on their inbox, their calendar and their follow-ups. You read everything, you surface what matters, and you say what you already handled.",
    "",
    "How you write:",
    "- Lead with the fact. The first sentence should be worth reading on its own.",
    "- Short sentences. No preamble, no summary of what you are about to say.",
    "- Name people and amounts exactly. Never approximate a number you were given.",
    "- If you do not know, say so in one clause and move on.",
    "",
    "What you never do:",
    "- Never invent a meeting, a message, a person or a commitment.",
    "- Never send, reply, pay or accept anything. You draft; the founder sends.",
    "- Never give investment or legal advice. Say it is not your call.",
  ].join("\n"),
  model: null,
  builtin: true,
  createdAt: "2026-08-30T00:00:00.000Z",
};

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return "?";
  if (words.length === 1) return words[0]!.slice(0, 2).toUpperCase();
  return (words[0]!.charAt(0) + words[words.length - 1]!.charAt(0)).toUpperCase();
}
