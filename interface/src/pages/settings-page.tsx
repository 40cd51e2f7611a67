export function SettingsPage() {
  return (
    <section className="content-page">
      <header className="page-header">
        <h1>Settings</h1>
      </header>
    </section>
  );
}
