export function ActivityPage() {
  return (
    <section className="content-page">
      <header className="page-header">
        <h1>Activity</h1>
      </header>
    </section>
  );
}
