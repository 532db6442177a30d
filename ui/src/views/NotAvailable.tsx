// What a view or sheet shows until its module is part of the page. Inside a sheet, whose title
// already names it, the sentence stands without a heading.

export function NotAvailable({ name, heading = true }: { name: string; heading?: boolean }) {
  return (
    <section className="not-available">
      {heading ? <h1>{name}</h1> : null}
      <p>{`${name} is not available yet in this version of Kelm.`}</p>
    </section>
  );
}
