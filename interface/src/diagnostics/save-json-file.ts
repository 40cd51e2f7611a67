/**
 * Saves a value as a JSON file through the web view's download: the desktop layer stores the download
 * under its suggested name. The link is never added to the page.
 */
export function saveJsonFile(value: unknown, fileName: string): void {
  const text = JSON.stringify(value, null, 2);
  const file = new Blob([text], { type: "application/json" });
  const address = URL.createObjectURL(file);
  const link = document.createElement("a");
  link.href = address;
  link.download = fileName;
  link.click();
  URL.revokeObjectURL(address);
}
