export function MapPage() {
  return (
    <section className="content-page">
      <header className="page-header">
        <h1>Map</h1>
      </header>
    </section>
  );
}
