import { createRoot } from "react-dom/client";
import { App } from "./app";
import "./styles/index.css";

// Rendered at once: the typeface swaps in when it has loaded (the style sheet declares it so).
createRoot(document.getElementById("root")!).render(<App />);
