// A group of pill buttons: one choice (`value` a text) or any number of them (`value` a list),
// each pill pressed while its value is chosen.

export type Choice = { value: string; label: string };

export function Pills({
  label,
  choices,
  value,
  disabled,
  onPick,
}: {
  label: string;
  choices: readonly Choice[];
  value: string | readonly string[];
  disabled?: boolean;
  onPick: (v: string) => void;
}) {
  const chosen = (v: string) => (typeof value === "string" ? v === value : value.includes(v));
  return (
    <div className="pills" role="group" aria-label={label}>
      {choices.map((c) => (
        <button type="button" key={c.value} aria-pressed={chosen(c.value)} disabled={disabled} onClick={() => onPick(c.value)}>
          {c.label}
        </button>
      ))}
    </div>
  );
}
