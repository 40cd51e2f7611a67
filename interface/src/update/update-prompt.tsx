/** The slot in the top bar where the update prompt appears; the updater is not wired in yet. */
export function UpdatePrompt() {
  return null;
}
