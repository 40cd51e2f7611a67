// How the window renders. The desktop layer marks the document before the page's scripts run: the
// root element's data-rendering is "software" where the web view renders without a GPU. There every
// frame of an animation, every blur and every shadow over the map is painted on the page's main
// thread, so the page draws a cheaper look: the style sheet's overrides under that attribute
// (styles/software-rendering.css) and the few script-driven motions that read this.

/** Whether the window renders without hardware acceleration (the cheaper look applies). */
export function rendersInSoftware(): boolean {
  return document.documentElement.dataset.rendering === "software";
}
