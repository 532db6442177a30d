// A message's HTML body. The markup never enters the page: the frame loads the message's own
// document from the shell by id, whose response header forbids every script, every fetch but
// inline data (and remote images once the founder allows them), forms and base changes. The
// frame adds its own sandbox, same origin only, so the page can measure the document and catch
// link clicks, which go to the system browser.

import { useEffect, useMemo, useRef, useState } from "react";
import { messageDocumentUrl } from "../bridge/bridge";
import { openExternal } from "../commands/shell";
import { storedNames, useStoredState } from "../lib/storedState";

// Whether the markup asks for an image from the web: an <img> whose src is on http or https, or a
// CSS url() that is. The markup is the sender's, so the scan is linear in its length: one pattern
// over the whole text that could start again at every "<img" and run to the end (a tag that never
// closes) grows with the square of the size. Each tag is read once, up to its ">" or the end, and
// a tag opened inside one already read ends where that one does, so it holds nothing new.
const kImageTag = /<img\b/gi;
const kRemoteSource = /\bsrc\s*=\s*(?:["']\s*)?https?:/i;
const kRemoteUrl = /url\(\s*(?:["']\s*)?https?:/i;

export function hasRemoteImages(html: string): boolean {
  if (kRemoteUrl.test(html)) return true;
  kImageTag.lastIndex = 0;
  for (let found = kImageTag.exec(html); found; found = kImageTag.exec(html)) {
    const close = html.indexOf(">", found.index);
    const end = close < 0 ? html.length : close;
    if (kRemoteSource.test(html.slice(found.index, end))) return true;
    if (close < 0) return false;
    kImageTag.lastIndex = end;
  }
  return false;
}

export function normaliseAddress(address: string): string {
  return address.trim().toLowerCase();
}

type Props = { messageId: string; html: string; sender: string };

export function MessageFrame({ messageId, html, sender }: Props) {
  const [always, setAlways] = useStoredState<string[]>(storedNames.imagesAlwaysFrom, []);
  const [loadImages, setLoadImages] = useState(false);
  const [height, setHeight] = useState(0);
  const frame = useRef<HTMLIFrameElement>(null);
  const remote = useMemo(() => hasRemoteImages(html), [html]);
  const address = normaliseAddress(sender);
  const listed = Array.isArray(always) && always.includes(address);
  const images = loadImages || listed;
  const [src, setSrc] = useState<string | null>(null);
  const [unreachable, setUnreachable] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    messageDocumentUrl(messageId, images).then(
      (url) => {
        if (current) setSrc(url);
      },
      (error: unknown) => {
        if (current) setUnreachable(error instanceof Error ? error.message : String(error));
      },
    );
    return () => {
      current = false;
    };
  }, [messageId, images]);

  useEffect(() => {
    const element = frame.current;
    if (!element || src === null) return;
    let stop: (() => void) | null = null;
    const attach = () => {
      stop?.();
      const doc = element.contentDocument;
      if (!doc || !doc.body) return;
      const measure = () => {
        const h = Math.ceil(doc.body.scrollHeight);
        if (h > 0) setHeight(h);
      };
      const onClick = (event: MouseEvent) => {
        // The frame's elements belong to its own window: `instanceof Element` of the page is false.
        const target = event.target as Element | null;
        const link = target && typeof target.closest === "function" ? target.closest("a[href]") : null;
        if (!link) return;
        event.preventDefault();
        const href = link.getAttribute("href") ?? "";
        openExternal(href).catch(() => {});
      };
      doc.addEventListener("click", onClick, true);
      doc.addEventListener("load", measure, true);
      const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
      observer?.observe(doc.body);
      measure();
      stop = () => {
        doc.removeEventListener("click", onClick, true);
        doc.removeEventListener("load", measure, true);
        observer?.disconnect();
      };
    };
    element.addEventListener("load", attach);
    // A document that finished before this effect ran.
    const early = element.contentDocument;
    if (early?.readyState === "complete" && early.location.href !== "about:blank") attach();
    return () => {
      element.removeEventListener("load", attach);
      stop?.();
    };
  }, [src]);

  return (
    <div className="message-body">
      {remote && listed ? (
        <div className="image-bar quiet" role="status">
          <span>{`Images load automatically from ${sender}.`}</span>
          <button type="button" onClick={() => setAlways((list) => (Array.isArray(list) ? list : []).filter((a) => a !== address))}>
            Stop
          </button>
        </div>
      ) : remote && !loadImages ? (
        <div className="image-bar" role="status">
          <span>Images are blocked so the sender cannot tell you opened this.</span>
          <button type="button" className="primary" onClick={() => setLoadImages(true)}>
            Load images
          </button>
          <button
            type="button"
            onClick={() =>
              setAlways((list) => {
                const current = Array.isArray(list) ? list : [];
                return current.includes(address) ? current : [...current, address];
              })
            }
          >
            {`Always from ${sender}`}
          </button>
        </div>
      ) : null}
      {src !== null ? (
        <iframe
          ref={frame}
          key={src}
          src={src}
          title="Message"
          sandbox="allow-same-origin"
          referrerPolicy="no-referrer"
          style={height > 0 ? { height: `${height}px` } : undefined}
        />
      ) : unreachable !== null ? (
        <p className="quiet" role="status">{`This page cannot open the message: ${unreachable}`}</p>
      ) : null}
    </div>
  );
}
