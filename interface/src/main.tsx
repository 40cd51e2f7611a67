// The typeface first: its load starts before the rest of the script is evaluated.
import { whenTypefaceReady } from "./frame/typeface";
import { createRoot } from "react-dom/client";
import { App } from "./app";
import "./styles/index.css";

void whenTypefaceReady().then(() => createRoot(document.getElementById("root")!).render(<App />));
