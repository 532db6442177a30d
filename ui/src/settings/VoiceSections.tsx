// The two sections of the Settings sheet that shape how Kelm sounds: Personalization (the voice
// preferences and the instructions they become) and Writing style (learning from the founder's
// own sent mail for drafted replies). Each loads when it becomes live.

import { useCallback, useState } from "react";
import { errorText } from "../lib/errors";
import { count } from "../lib/texts";
import type { Personalization, StyleStatus } from "./personal";
import {
  availableLine,
  kAvoid,
  kCallMeMost,
  kDefaultPrefs,
  kInstructionsMost,
  kLengths,
  kTones,
  kTraits,
  personalGet,
  personalSet,
  samePrefs,
  sampleHead,
  savedLine,
  styleExclude,
  styleSetEnabled,
  styleStatus,
  toggled,
} from "./personal";
import { Pills } from "./Pills";
import { useNewest, usePoll } from "./poll";

// Loads once each time `live` turns on.
const kOnce = 24 * 3600_000;

export function PersonalSection({ live }: { live: boolean }) {
  const [stored, setStored] = useState<{ prefs: Personalization; block: string | null } | null>(null);
  const [edited, setEdited] = useState<Personalization>(kDefaultPrefs);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const read = useNewest();

  const take = (answer: { prefs: Personalization; block: string | null }) => {
    setStored(answer);
    setEdited(answer.prefs);
    setError(null);
  };
  const load = useCallback(() => {
    const mine = read.next();
    personalGet().then(
      (answer) => read.isNewest(mine) && take(answer),
      (e: unknown) => read.isNewest(mine) && setError(errorText(e)),
    );
  }, [read]);
  usePoll(load, kOnce, live);

  const edit = (next: Personalization) => {
    setEdited(next);
    setSaved(null);
  };
  const save = (prefs: Personalization) => {
    read.drop();
    setSaving(true);
    setSaved(null);
    personalSet(prefs)
      .then(
        (answer) => {
          take(answer);
          setSaved(savedLine(answer.block));
        },
        (e: unknown) => setError(errorText(e)),
      )
      .finally(() => setSaving(false));
  };

  const loaded = stored !== null;
  const unsaved = loaded && !samePrefs(stored.prefs, edited);
  const line = saving ? null : unsaved ? "Not saved yet" : saved;
  return (
    <>
      <label className="field">
        What should Kelm call you?
        <input
          value={edited.callMe}
          maxLength={kCallMeMost}
          placeholder="Your name, or nothing to let Kelm choose"
          disabled={!loaded}
          onChange={(e) => edit({ ...edited, callMe: e.target.value.slice(0, kCallMeMost) })}
        />
      </label>
      <h3>Tone</h3>
      <Pills label="Tone" choices={kTones} value={edited.tone} onPick={(v) => edit({ ...edited, tone: v as Personalization["tone"] })} />
      <h3>Length</h3>
      <Pills
        label="Length"
        choices={kLengths}
        value={edited.length}
        onPick={(v) => edit({ ...edited, length: v as Personalization["length"] })}
      />
      <h3>Traits</h3>
      <p className="hint">Any number of them.</p>
      <Pills
        label="Traits"
        choices={kTraits}
        value={edited.traits}
        onPick={(v) => edit({ ...edited, traits: toggled(edited.traits, v as Personalization["traits"][number]) })}
      />
      <h3>Leave out</h3>
      <Pills
        label="Leave out"
        choices={kAvoid}
        value={edited.avoid}
        onPick={(v) => edit({ ...edited, avoid: toggled(edited.avoid, v as Personalization["avoid"][number]) })}
      />
      <label className="field">
        Instructions for Kelm
        <span className="hint">
          Anything the choices above do not cover. Facts about you belong in Memory; this is how you want to be spoken to.
        </span>
        <textarea
          rows={6}
          maxLength={kInstructionsMost}
          placeholder="Tell it like it is. Be skeptical and double-check things. I am not always right."
          disabled={!loaded}
          value={edited.instructions}
          onChange={(e) => edit({ ...edited, instructions: e.target.value.slice(0, kInstructionsMost) })}
        />
      </label>
      <p className="hint counter">{`${count(edited.instructions.length)} / ${count(kInstructionsMost)}`}</p>
      <div className="inline-form">
        <button type="button" className="primary" disabled={!unsaved || saving} onClick={() => save(edited)}>
          {saving ? "Saving…" : "Save"}
        </button>
        <button
          type="button"
          disabled={saving || !loaded || samePrefs(edited, kDefaultPrefs)}
          onClick={() => save(kDefaultPrefs)}
        >
          Reset to default
        </button>
        {line ? <span role="status">{line}</span> : null}
      </div>
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
      <h3>What Kelm is told</h3>
      {stored?.block ? <pre className="told">{stored.block}</pre> : <p className="quiet">Nothing yet. Kelm talks the way it always has.</p>}
      <p className="hint">
        Added to every chat on Your Machine, Claude and OpenAI, after Kelm’s own instructions and before its rules about what
        is true, so it changes how Kelm sounds, never what it may do. Kelm Cloud writes with the server’s own instructions and
        does not see this yet. Drafted replies follow Writing style instead. Kept on this computer.
      </p>
    </>
  );
}

export function StyleSection({ live }: { live: boolean }) {
  const [status, setStatus] = useState<StyleStatus | null>(null);
  const [trouble, setTrouble] = useState<string | null>(null);
  const read = useNewest();
  const load = useCallback(() => {
    const mine = read.next();
    styleStatus().then(
      (answer) => {
        if (!read.isNewest(mine)) return;
        setStatus(answer);
        setTrouble(null);
      },
      (e: unknown) => read.isNewest(mine) && setTrouble(errorText(e)),
    );
  }, [read]);
  usePoll(load, kOnce, live);

  const change = (work: Promise<unknown>) =>
    work.then(load, (e: unknown) => {
      setTrouble(errorText(e));
    });
  const samples = Array.isArray(status?.preview) ? status.preview : [];
  return (
    <>
      <label className="check">
        <input
          type="checkbox"
          checked={status?.enabled === true}
          disabled={status === null}
          onChange={(e) => change(styleSetEnabled(e.target.checked))}
        />
        Write drafts in my voice
      </label>
      <p className="hint">
        Kelm shows its drafter a few of your own sent emails, the ones to the same person first, for tone and length only. Read
        from the mail already on this computer, with the AI model on this computer.
      </p>
      {trouble ? (
        <p className="error" role="alert">
          {trouble}
        </p>
      ) : null}
      {status?.enabled ? (
        <>
          <p>{availableLine(status.available)}</p>
          {status.available > 0 && samples.length > 0 ? (
            <ol className="style-samples">
              {samples.map((s) => (
                <li key={s.messageId}>
                  <p>
                    <strong>{sampleHead(s)}</strong>
                  </p>
                  <p className="style-sample-text">{s.text}</p>
                  <button type="button" onClick={() => change(styleExclude(s.messageId))}>
                    Don’t learn from this one
                  </button>
                </li>
              ))}
            </ol>
          ) : null}
        </>
      ) : null}
    </>
  );
}
