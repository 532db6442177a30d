// The colour-mixing fallback: where the web view cannot compute color-mix(), work out every
// mixture of the page's style sheets here and add a rule with the result right after the rule it
// came from. Only the srgb form with two colours is computed; anything else is left alone.

export type Rgba = { r: number; g: number; b: number; a: number };

const kMixFunction = "color-mix(";
const kVarDepth = 8;

// The closing parenthesis that matches the one at `open`, or -1.
function matchParen(text: string, open: number): number {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === "(") depth++;
    else if (text[i] === ")") {
      depth--;
      if (depth === 0) return i;
    }
  }
  return -1;
}

function splitTopLevel(text: string, separator: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "(") depth++;
    else if (c === ")") depth--;
    else if (c === separator && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts;
}

function channel(text: string, scale: number): number | null {
  const t = text.trim();
  if (t.endsWith("%")) {
    const n = Number(t.slice(0, -1));
    return Number.isFinite(n) ? (n / 100) * scale : null;
  }
  const n = Number(t);
  return t !== "" && Number.isFinite(n) ? n : null;
}

// A named colour resolved by the drawing context; valid only when it gives the same result over
// black and over white (an unknown name leaves the previous fill in place).
export type NameResolver = (name: string) => string | null;

export function canvasResolver(): NameResolver | null {
  const context = document.createElement("canvas").getContext?.("2d");
  if (!context) return null;
  return (name) => {
    context.fillStyle = "#000000";
    context.fillStyle = name;
    const overBlack = String(context.fillStyle);
    context.fillStyle = "#ffffff";
    context.fillStyle = name;
    const overWhite = String(context.fillStyle);
    return overBlack === overWhite ? overBlack : null;
  };
}

export function parseColor(input: string, resolve: NameResolver | null = null): Rgba | null {
  const text = input.trim().toLowerCase();
  if (text === "transparent") return { r: 0, g: 0, b: 0, a: 0 };
  if (text === "white") return { r: 255, g: 255, b: 255, a: 1 };
  if (text === "black") return { r: 0, g: 0, b: 0, a: 1 };
  if (text === "currentcolor") return null;
  if (text.startsWith("#")) {
    const hex = text.slice(1);
    if (!/^[0-9a-f]+$/.test(hex)) return null;
    const digits = hex.length === 3 || hex.length === 4 ? [...hex].map((d) => d + d) : hex.match(/../g);
    if (!digits || ![3, 4, 6, 8].includes(hex.length)) return null;
    const [r, g, b, a] = digits.map((d) => parseInt(d, 16));
    return { r: r!, g: g!, b: b!, a: a === undefined ? 1 : a / 255 };
  }
  const fn = /^rgba?\((.*)\)$/.exec(text);
  if (fn) {
    const parts = fn[1]!.split(/[\s,/]+/).filter((p) => p !== "");
    if (parts.length !== 3 && parts.length !== 4) return null;
    const rgb = parts.slice(0, 3).map((p) => channel(p, 255));
    const alpha = parts[3] === undefined ? 1 : channel(parts[3], 1);
    if (rgb.some((c) => c === null) || alpha === null) return null;
    return { r: rgb[0]!, g: rgb[1]!, b: rgb[2]!, a: alpha };
  }
  if (!resolve || !/^[a-z]+$/.test(text)) return null;
  const resolved = resolve(text);
  return resolved && resolved.toLowerCase() !== text ? parseColor(resolved, null) : null;
}

function splitPercent(part: string): { color: string; percent: number | null } | null {
  const words = part.trim();
  const lead = /^(-?[\d.]+)%\s+(.+)$/s.exec(words);
  const trail = /^(.+?)\s+(-?[\d.]+)%$/s.exec(words);
  const m = lead ? { color: lead[2]!, p: lead[1]! } : trail ? { color: trail[1]!, p: trail[2]! } : null;
  if (!m) return { color: words, percent: null };
  const percent = Number(m.p);
  if (!Number.isFinite(percent) || percent < 0 || percent > 100) return null;
  return { color: m.color, percent };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function formatRgba(c: Rgba): string {
  const ch = (v: number) => clamp(Math.round(v), 0, 255);
  const a = Math.round(clamp(c.a, 0, 1) * 1000) / 1000;
  return `rgba(${ch(c.r)}, ${ch(c.g)}, ${ch(c.b)}, ${a})`;
}

// The arguments of one color-mix() call (without the parentheses), or null when not computable.
export function mix(args: string, resolve: NameResolver | null = null): Rgba | null {
  const parts = splitTopLevel(args, ",");
  if (parts.length !== 3 || parts[0]!.trim().toLowerCase() !== "in srgb") return null;
  const first = splitPercent(parts[1]!);
  const second = splitPercent(parts[2]!);
  if (!first || !second) return null;
  const c1 = parseColor(first.color, resolve);
  const c2 = parseColor(second.color, resolve);
  if (!c1 || !c2) return null;
  let p1 = first.percent;
  let p2 = second.percent;
  if (p1 === null && p2 === null) p1 = p2 = 50;
  else if (p1 === null) p1 = 100 - p2!;
  else if (p2 === null) p2 = 100 - p1;
  const sum = p1! + p2!;
  if (sum <= 0) return null;
  const w1 = p1! / sum;
  const w2 = p2! / sum;
  const alpha = c1.a * w1 + c2.a * w2;
  const mixChannel = (a: number, b: number) => (alpha === 0 ? 0 : (a * c1.a * w1 + b * c2.a * w2) / alpha);
  return {
    r: mixChannel(c1.r, c2.r),
    g: mixChannel(c1.g, c2.g),
    b: mixChannel(c1.b, c2.b),
    a: sum < 100 ? alpha * (sum / 100) : alpha,
  };
}

function resolveVars(text: string, lookup: (name: string) => string, depth: number): string | null {
  if (depth > kVarDepth) return null;
  let out = text;
  for (let at = out.lastIndexOf("var("); at !== -1; at = out.lastIndexOf("var(")) {
    const close = matchParen(out, at + 3);
    if (close === -1) return null;
    const [name, ...rest] = splitTopLevel(out.slice(at + 4, close), ",");
    const own = lookup(name!.trim()).trim();
    const chosen = own !== "" ? own : rest.join(",").trim();
    const value = resolveVars(chosen, lookup, depth + 1);
    if (value === null) return null;
    out = out.slice(0, at) + value + out.slice(close + 1);
  }
  return out;
}

// A declaration's value with its variables and mixtures computed, or null when any part cannot be.
export function computeValue(value: string, lookup: (name: string) => string, resolve: NameResolver | null = null): string | null {
  let out = resolveVars(value, lookup, 0);
  if (out === null) return null;
  for (let at = out.lastIndexOf(kMixFunction); at !== -1; at = out.lastIndexOf(kMixFunction)) {
    const open = at + kMixFunction.length - 1;
    const close = matchParen(out, open);
    if (close === -1) return null;
    const mixed = mix(out.slice(open + 1, close), resolve);
    if (!mixed) return null;
    out = out.slice(0, at) + formatRgba(mixed) + out.slice(close + 1);
  }
  return out;
}

type Added = { parent: CSSStyleSheet | CSSGroupingRule; rule: CSSRule };

function hasRules(rule: CSSRule): rule is CSSGroupingRule {
  return "cssRules" in rule && (rule as CSSGroupingRule).cssRules !== undefined;
}

// One pass over every readable style sheet. Answers the rules it added.
export function runPass(doc: Document, previous: Added[], resolve: NameResolver | null): Added[] {
  for (const { parent, rule } of previous) {
    const index = Array.prototype.indexOf.call(parent.cssRules, rule);
    if (index !== -1) parent.deleteRule(index);
  }
  const added: Added[] = [];
  const ours = new Set<CSSRule>();
  const root = getComputedStyle(doc.documentElement);
  const vars = new Map<string, string>();
  const lookup = (name: string) => {
    if (!vars.has(name)) vars.set(name, root.getPropertyValue(name));
    return vars.get(name)!;
  };
  const walk = (parent: CSSStyleSheet | CSSGroupingRule) => {
    for (let i = parent.cssRules.length - 1; i >= 0; i--) {
      const rule = parent.cssRules[i]!;
      if (ours.has(rule)) continue;
      if (hasRules(rule) && !(rule instanceof CSSStyleRule)) {
        walk(rule);
        continue;
      }
      if (!(rule instanceof CSSStyleRule)) continue;
      const declarations: string[] = [];
      for (let d = 0; d < rule.style.length; d++) {
        const property = rule.style.item(d);
        const value = rule.style.getPropertyValue(property);
        if (!value.includes(kMixFunction)) continue;
        const computed = computeValue(value, lookup, resolve);
        if (computed === null) continue;
        const important = rule.style.getPropertyPriority(property) === "important" ? " !important" : "";
        declarations.push(`${property}: ${computed}${important}`);
      }
      if (declarations.length === 0) continue;
      parent.insertRule(`${rule.selectorText} { ${declarations.join("; ")} }`, i + 1);
      const inserted = parent.cssRules[i + 1]!;
      ours.add(inserted);
      added.push({ parent, rule: inserted });
    }
  };
  for (const sheet of Array.from(doc.styleSheets)) {
    try {
      void sheet.cssRules;
    } catch {
      continue;
    }
    walk(sheet);
  }
  return added;
}

// Installs the fallback when the web view lacks color-mix() (or when forced); answers the
// uninstall function.
export function installColorMixFallback(force = false): () => void {
  const css = (globalThis as { CSS?: { supports?: (p: string, v: string) => boolean } }).CSS;
  if (!css || typeof css.supports !== "function") return () => {};
  if (css.supports("color", "color-mix(in srgb, red, blue)") && !force) return () => {};

  const resolve = canvasResolver();
  let added: Added[] = [];
  let frame = 0;
  const pass = () => {
    frame = 0;
    try {
      added = runPass(document, added, resolve);
    } catch (error) {
      console.error("color-mix fallback:", error);
    }
  };
  const schedule = () => {
    if (frame === 0) frame = requestAnimationFrame(pass);
  };
  const rootWatch = new MutationObserver(schedule);
  rootWatch.observe(document.documentElement, {
    attributes: true,
    attributeFilter: ["data-ground", "data-weather", "data-mood", "style", "class"],
  });
  const headWatch = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of Array.from(record.addedNodes)) {
        if (node instanceof HTMLLinkElement) node.addEventListener("load", schedule, { once: true });
      }
    }
    schedule();
  });
  headWatch.observe(document.head, { childList: true, subtree: true, attributes: true, characterData: true });
  schedule();
  return () => {
    rootWatch.disconnect();
    headWatch.disconnect();
    if (frame !== 0) cancelAnimationFrame(frame);
    frame = 0;
    for (const { parent, rule } of added) {
      const index = Array.prototype.indexOf.call(parent.cssRules, rule);
      if (index !== -1) parent.deleteRule(index);
    }
    added = [];
  };
}
