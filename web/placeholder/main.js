// Asks the back end for its status once, so that the page bridge is exercised from launch.
(() => {
  const line = document.getElementById("status");
  const bridge = window.__LIRRA__;
  if (!bridge) {
    line.textContent = "no page bridge";
    return;
  }
  bridge.invoke("status", {}).then(
    (status) => {
      line.textContent = JSON.stringify(status);
    },
    (error) => {
      line.textContent = String(error);
    },
  );
})();
