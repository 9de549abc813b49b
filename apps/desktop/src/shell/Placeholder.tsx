/** Stands in for a page whose own folder has not been built yet. */
export function Placeholder({ title }: { title: string }) {
  return (
    <div className="page">
      <h1>{title}</h1>
      <p className="muted">This page is not available yet.</p>
    </div>
  );
}
