import { createRoot } from "react-dom/client";
import { Dashboard } from "./Dashboard";
import "./dashboard.css";

createRoot(document.getElementById("root")!).render(<Dashboard />);
