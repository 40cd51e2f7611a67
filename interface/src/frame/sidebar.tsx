import { useApp } from "../store/app-provider";
import { BrandMark } from "./brand-mark";
import { NAV_ITEMS } from "./nav-items";

export function Sidebar() {
  const { view, setView } = useApp();
  return (
    <nav className="sidebar" aria-label="Primary navigation">
      <button type="button" className="brand-button" aria-label="Open map" onClick={() => setView("map")}>
        <BrandMark compact />
      </button>
      <div className="nav-items">
        {NAV_ITEMS.map(({ id, label, icon: Icon }) => {
          const current = id === view;
          return (
            <button
              key={id}
              type="button"
              className={current ? "nav-item is-active" : "nav-item"}
              aria-current={current ? "page" : undefined}
              aria-label={label}
              onClick={() => setView(id)}
            >
              <Icon size={20} strokeWidth={1.8} aria-hidden="true" />
              <span>{label}</span>
            </button>
          );
        })}
      </div>
    </nav>
  );
}
