import { useApp } from "../store/app-provider";
import { StatusPanel } from "../status/status-panel";

export function DevicesPage() {
  const { deviceState } = useApp();
  return (
    <section className="content-page">
      <header className="page-header">
        <h1>Devices</h1>
      </header>
      <StatusPanel state={deviceState} />
    </section>
  );
}
