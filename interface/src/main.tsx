import { createRoot } from "react-dom/client";
import { App } from "./app";
import { whenTypefaceReady } from "./frame/typeface";
import "./styles/index.css";

void whenTypefaceReady().then(() => createRoot(document.getElementById("root")!).render(<App />));
