// The orbit: a force-laid map of the visible people around the founder. The simulation never runs
// on its own timer: it is stepped once per animation frame while warm (or dragged) and each step
// is drawn, so a large map costs one bounded tick per frame and the page stays responsive.

import type { Simulation, SimulationLinkDatum, SimulationNodeDatum } from "d3-force";
import { forceCollide, forceLink, forceManyBody, forceRadial, forceSimulation } from "d3-force";
import type { KeyboardEvent, PointerEvent as ReactPointerEvent, WheelEvent } from "react";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { Person } from "./people";
import { accessibleName, dotRadius, haloRadius, initials, isQuiet, kBands, kRings, lastTouch, roleLine, targetDistance } from "./people";

type Node = SimulationNodeDatum & { id: string; person: Person; r: number; target: number };
type Link = SimulationLinkDatum<Node> & { source: string | Node; target: string | Node };

const kFirstSize = { width: 640, height: 520 };

const endId = (end: string | Node) => (typeof end === "string" ? end : end.id);
const kLeastHeight = 420;

function useSize(ref: React.RefObject<HTMLDivElement | null>) {
  const [size, setSize] = useState(kFirstSize);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(([entry]) => {
      if (!entry) return;
      const width = Math.round(entry.contentRect.width);
      if (width > 0) setSize({ width, height: Math.max(kLeastHeight, Math.round(entry.contentRect.height)) });
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return size;
}

const reducedMotion = () => typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

export function Orbit({
  people,
  links,
  selected,
  onSelect,
}: {
  people: Person[];
  links: { source: string; target: string }[];
  selected: string | null;
  onSelect: (id: string) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const size = useSize(box);
  const centre = { x: size.width / 2, y: size.height / 2 };
  const radius = Math.min(size.width, size.height) / 2 - 26;
  const [, drew] = useState(0);
  const [hover, setHover] = useState<string | null>(null);
  const [view, setView] = useState({ x: 0, y: 0, k: 1 });
  const simulation = useRef<Simulation<Node, Link> | null>(null);
  const frame = useRef<number | null>(null);
  const dragging = useRef<{ id: string; moved: boolean } | null>(null);
  const panning = useRef<{ x: number; y: number; from: { x: number; y: number } } | null>(null);

  const nodes = useMemo(() => {
    return people.map<Node>((p) => ({ id: p.id, person: p, r: dotRadius(p.interactions), target: targetDistance(p, radius) }));
  }, [people, radius]);
  const byId = useMemo(() => new Map(nodes.map((n) => [n.id, n])), [nodes]);
  const drawnLinks = useMemo(() => links.filter((l) => byId.has(l.source) && byId.has(l.target)).map((l): Link => ({ ...l })), [links, byId]);

  // Steps the simulation once a frame while it is warm; stops on its own once it has cooled.
  const run = () => {
    if (frame.current !== null) return;
    const step = () => {
      const sim = simulation.current;
      if (!sim) {
        frame.current = null;
        return;
      }
      sim.tick();
      drew((n) => n + 1);
      if (sim.alpha() < sim.alphaMin() && dragging.current === null) {
        frame.current = null;
        return;
      }
      frame.current = requestAnimationFrame(step);
    };
    frame.current = requestAnimationFrame(step);
  };

  useEffect(() => {
    const start = radius * 0.5;
    nodes.forEach((n, i) => {
      const angle = (i / Math.max(1, nodes.length)) * Math.PI * 2;
      n.x = centre.x + Math.cos(angle) * (n.target || start);
      n.y = centre.y + Math.sin(angle) * (n.target || start);
    });
    const sim = forceSimulation<Node, Link>(nodes)
      .force("link", forceLink<Node, Link>(drawnLinks).id((n) => n.id).distance(60).strength(0.12))
      .force("charge", forceManyBody<Node>().strength(-70).distanceMax(220))
      .force("radial", forceRadial<Node>((n) => n.target, centre.x, centre.y).strength(0.9))
      .force("collide", forceCollide<Node>((n) => n.r + 3).iterations(2))
      .alphaDecay(0.045)
      .stop();
    simulation.current = sim;
    if (reducedMotion()) {
      sim.tick(220);
      drew((n) => n + 1);
    } else {
      run();
    }
    return () => {
      sim.stop();
      simulation.current = null;
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
    };
    // The layout starts again when the people, the links, the size or the radius change.
  }, [nodes, drawnLinks, size.width, size.height, radius]);

  const toOrbit = (clientX: number, clientY: number) => {
    const rect = box.current!.getBoundingClientRect();
    return { x: (clientX - rect.left - view.x) / view.k, y: (clientY - rect.top - view.y) / view.k };
  };

  const nodeDown = (e: ReactPointerEvent, n: Node) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    dragging.current = { id: n.id, moved: false };
    n.fx = n.x;
    n.fy = n.y;
    simulation.current?.alphaTarget(0.25);
    run();
  };
  const nodeMove = (e: ReactPointerEvent, n: Node) => {
    if (dragging.current?.id !== n.id) return;
    const at = toOrbit(e.clientX, e.clientY);
    if (Math.hypot((n.fx ?? 0) - at.x, (n.fy ?? 0) - at.y) > 2) dragging.current.moved = true;
    n.fx = at.x;
    n.fy = at.y;
  };
  const nodeUp = (n: Node) => {
    const drag = dragging.current;
    dragging.current = null;
    n.fx = null;
    n.fy = null;
    simulation.current?.alphaTarget(0);
    if (drag && !drag.moved) onSelect(n.id);
  };
  const nodeKey = (e: KeyboardEvent, n: Node) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    onSelect(n.id);
  };

  const panDown = (e: ReactPointerEvent) => {
    if (e.button !== 0 || e.ctrlKey) return;
    panning.current = { x: e.clientX, y: e.clientY, from: { x: view.x, y: view.y } };
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
  };
  const panMove = (e: ReactPointerEvent) => {
    const p = panning.current;
    if (!p) return;
    setView((v) => ({ ...v, x: p.from.x + e.clientX - p.x, y: p.from.y + e.clientY - p.y }));
  };
  const zoom = (e: WheelEvent) => {
    if (e.ctrlKey) return;
    const rect = box.current!.getBoundingClientRect();
    const px = e.clientX - rect.left;
    const py = e.clientY - rect.top;
    setView((v) => {
      const k = Math.min(3, Math.max(0.5, v.k * Math.exp(-e.deltaY * 0.002)));
      return { k, x: px - ((px - v.x) / v.k) * k, y: py - ((py - v.y) / v.k) * k };
    });
  };

  const focus = hover ?? selected;
  const linked = new Set<string>();
  for (const l of drawnLinks) {
    const s = endId(l.source);
    const t = endId(l.target);
    if (s === focus) linked.add(t);
    if (t === focus) linked.add(s);
  }
  const tipped = hover ? byId.get(hover) : undefined;

  return (
    <div className="orbit-area" ref={box}>
      <svg
        className="orbit"
        width={size.width}
        height={size.height}
        onPointerDown={panDown}
        onPointerMove={panMove}
        onPointerUp={() => (panning.current = null)}
        onWheel={zoom}
        onDoubleClick={(e) => e.preventDefault()}
      >
        <g transform={`translate(${view.x},${view.y}) scale(${view.k})`}>
          {kRings.map((band) => (
            <circle key={band} className={`orbit-ring ring-${band}`} cx={centre.x} cy={centre.y} r={kBands[band][1] * radius} />
          ))}
          {drawnLinks.map((l, i) => {
            // Looked up by id: the link force swaps ids for nodes only once the layout starts.
            const s = byId.get(endId(l.source));
            const t = byId.get(endId(l.target));
            if (!s || !t) return null;
            const lit = focus !== null && (s.id === focus || t.id === focus);
            return <line key={i} className={lit ? "orbit-link lit" : "orbit-link"} x1={s.x} y1={s.y} x2={t.x} y2={t.y} />;
          })}
          <circle className="orbit-you-glow" cx={centre.x} cy={centre.y} r={16} />
          <circle className="orbit-you" cx={centre.x} cy={centre.y} r={6} />
          <text className="orbit-you-label" x={centre.x} y={centre.y + 24} textAnchor="middle">
            YOU
          </text>
          {nodes.map((n) => {
            const quiet = isQuiet(n.person);
            const classes = ["orbit-node", `node-${n.person.strength}`];
            if (n.id === selected) classes.push("selected");
            if (linked.has(n.id)) classes.push("linked");
            return (
              <g
                key={n.id}
                className={classes.join(" ")}
                transform={`translate(${n.x ?? centre.x},${n.y ?? centre.y})`}
                role="button"
                tabIndex={0}
                aria-label={accessibleName(n.person)}
                aria-pressed={n.id === selected}
                onPointerDown={(e) => nodeDown(e, n)}
                onPointerMove={(e) => nodeMove(e, n)}
                onPointerUp={() => nodeUp(n)}
                onPointerEnter={() => setHover(n.id)}
                onPointerLeave={() => setHover((h) => (h === n.id ? null : h))}
                onKeyDown={(e) => nodeKey(e, n)}
              >
                {quiet ? <circle className="orbit-halo" r={haloRadius(n.r)} /> : null}
                <circle className="orbit-dot" r={n.r} />
                {n.r >= 9 ? (
                  <text className="orbit-initials" textAnchor="middle" dy="0.35em">
                    {initials(n.person.name)}
                  </text>
                ) : null}
              </g>
            );
          })}
        </g>
      </svg>
      {tipped ? (
        <div
          className="orbit-tip"
          role="tooltip"
          style={{ left: (tipped.x ?? 0) * view.k + view.x, top: ((tipped.y ?? 0) - tipped.r) * view.k + view.y - 8 }}
        >
          <strong>{tipped.person.name}</strong>
          <span>{[roleLine(tipped.person), lastTouch(tipped.person.daysAgo)].filter(Boolean).join(" · ")}</span>
        </div>
      ) : null}
      <button type="button" className="orbit-recentre" onClick={() => setView({ x: 0, y: 0, k: 1 })}>
        Recentre
      </button>
    </div>
  );
}
