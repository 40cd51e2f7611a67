import { CircleQuestionMark, Moon, Sun } from "lucide-react";
import { phoneHeading } from "../device/device-state";
import { useApp } from "../store/app-provider";
import { UpdatePrompt } from "../update/update-prompt";

export function TopBar() {
  const { deviceState, theme, toggleTheme, setOnboardingOpen } = useApp();
  const simulating = Boolean(deviceState.simulation.value);
  const device = deviceState.identity.device;
  const dotClass = ["status-dot", deviceState.connection.connected ? "is-online" : "", simulating ? "is-simulating" : ""]
    .filter(Boolean)
    .join(" ");
  const other = theme === "dark" ? "light" : "dark";
  return (
    <>
      <header className={simulating ? "topbar is-active" : "topbar"}>
        <div className="topbar-status" aria-live="polite">
          <span className={dotClass} aria-hidden="true" />
          <span>{deviceState.readiness.title}</span>
        </div>
        <div className="topbar-device">
          {device ? (
            <>
              <span>{device.name}</span>
              {deviceState.identity.state === "known" ? <span className="subtle">iOS {device.iosVersion}</span> : null}
            </>
          ) : (
            <span className="subtle">{phoneHeading(deviceState)}</span>
          )}
        </div>
        <div className="topbar-actions">
          <button type="button" className="icon-button" aria-label={`Use ${other} theme`} onClick={toggleTheme}>
            {theme === "dark" ? <Sun size={18} aria-hidden="true" /> : <Moon size={18} aria-hidden="true" />}
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="Open connection guide"
            onClick={() => setOnboardingOpen(true)}
          >
            <CircleQuestionMark size={18} aria-hidden="true" />
          </button>
        </div>
      </header>
      <UpdatePrompt />
    </>
  );
}
