import { createRoot } from "react-dom/client";
import { StatusPill } from "./StatusPill";
import "./overlay.css";

createRoot(document.getElementById("root")!).render(<StatusPill />);
