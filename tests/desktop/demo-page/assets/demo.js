// The demo page: reports its first script to the backend and, when asked, runs the command round
// trip benchmark from the page.
const shell = window.__QUORVANE_SHELL__;
const status = document.getElementById("status");

async function main() {
  if (typeof shell !== "object") {
    status.textContent = "No desktop shell.";
    return;
  }
  await shell.invoke("first_script", { at: performance.timeOrigin + performance.now() });
  status.textContent = "Desktop shell ready.";
  const mode = await shell.invoke("demo_mode");
  if (mode && mode.roundtrip) {
    const calls = mode.roundtrip;
    const started = performance.now();
    for (let i = 0; i < calls; i++) await shell.invoke("ping", { i });
    const ms = performance.now() - started;
    await shell.invoke("bench_done", { ms, calls });
  }
}

main().catch((error) => {
  status.textContent = "Failed: " + error;
});
