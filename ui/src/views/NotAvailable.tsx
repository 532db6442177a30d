// What a view or sheet shows until its module is part of the page.

export function NotAvailable({ name }: { name: string }) {
  return (
    <section className="not-available">
      <h1>{name}</h1>
      <p>{`${name} is not available yet in this version of Kelm.`}</p>
    </section>
  );
}
