// Captures the files that saveJsonFile hands to the web view's download (jsdom has no object addresses).
import { vi } from "vitest";

export interface CapturedDownload {
  fileName: string;
  type: string;
  text: string;
  /** Whether the link was part of the page when it was clicked. */
  attached: boolean;
}

/** jsdom's Blob has no text(); FileReader reads it. */
function readText(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsText(blob);
  });
}

export function captureDownloads() {
  const blobs = new Map<string, Blob>();
  const revoked: string[] = [];
  const pending: Promise<CapturedDownload>[] = [];
  let next = 0;
  // jsdom lacks object addresses: give URL the two functions so that they can be spied on.
  for (const name of ["createObjectURL", "revokeObjectURL"] as const) {
    if (typeof URL[name] !== "function") {
      Object.defineProperty(URL, name, { configurable: true, writable: true, value: () => undefined });
    }
  }
  vi.spyOn(URL, "createObjectURL").mockImplementation((blob: Blob | MediaSource) => {
    const address = `blob:quorvane/${++next}`;
    blobs.set(address, blob as Blob);
    return address;
  });
  vi.spyOn(URL, "revokeObjectURL").mockImplementation((address: string) => {
    revoked.push(address);
  });
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    const blob = blobs.get(this.href);
    if (!blob) throw new Error(`click on a link without a captured file: ${this.href}`);
    const fileName = this.download;
    const attached = this.isConnected;
    pending.push(readText(blob).then((text) => ({ fileName, type: blob.type, text, attached })));
  });
  return {
    /** The downloads clicked so far, once their contents have been read. */
    downloads: () => Promise.all(pending),
    revoked,
    created: () => next,
  };
}

/** The export names possible for a file saved since `since` (a test may cross midnight UTC). */
export function exportNamesSince(prefix: string, since: Date): string[] {
  const name = (time: Date) => `${prefix}${time.toISOString().slice(0, 10)}.json`;
  return [...new Set([name(since), name(new Date())])];
}
