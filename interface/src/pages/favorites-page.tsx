export function FavoritesPage() {
  return (
    <section className="content-page">
      <header className="page-header">
        <h1>Favorites</h1>
      </header>
    </section>
  );
}
