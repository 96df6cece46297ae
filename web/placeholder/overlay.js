// Shows whether listening is on, from one status call through the page bridge.
(() => {
  const pill = document.querySelector(".pill");
  const line = document.getElementById("status");
  const bridge = window.__LIRRA__;
  if (!bridge) return;
  bridge.invoke("status", {}).then(
    (status) => {
      const armed = Boolean(status && status.armed);
      pill.classList.toggle("armed", armed);
      line.textContent = armed ? "Listening" : "Idle";
    },
    () => {
      line.textContent = "Offline";
    },
  );
})();
