/** How long a saved file's data stays available to a download that starts late. */
export const DOWNLOAD_URL_LIFETIME_MS = 60_000;

/**
 * Saves a value as a JSON file through the web view's download: the desktop layer stores the download
 * under its suggested name. The link is never added to the page. The download reads the data after the
 * click has returned, so the address is given up only after a minute, or when the page goes away.
 */
export function saveJsonFile(value: unknown, fileName: string): void {
  const text = JSON.stringify(value, null, 2);
  const file = new Blob([text], { type: "application/json" });
  const address = URL.createObjectURL(file);
  const link = document.createElement("a");
  link.href = address;
  link.download = fileName;
  link.click();

  let timer: ReturnType<typeof setTimeout> | null = null;
  const onVisibility = () => {
    if (document.visibilityState === "hidden") release();
  };
  const release = () => {
    if (timer === null) return;
    clearTimeout(timer);
    timer = null;
    window.removeEventListener("pagehide", release);
    document.removeEventListener("visibilitychange", onVisibility);
    URL.revokeObjectURL(address);
  };
  timer = setTimeout(release, DOWNLOAD_URL_LIFETIME_MS);
  window.addEventListener("pagehide", release);
  document.addEventListener("visibilitychange", onVisibility);
}
