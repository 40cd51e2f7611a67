// A stand-in for the map library in tests (jsdom has no WebGL): records what the view asks of it and
// lets a test fire the library's events.
type Handler = (event?: unknown) => void;

export const fakeMapState = {
  webgl: true,
  throwOnCreate: false,
  /** Whether the library counts as loaded already; when not, `libraryLoad` gives it. */
  libraryLoaded: true,
  libraryLoad: (): Promise<unknown> => Promise.resolve(fakeLibrary),
};

export class FakeMap {
  static instances: FakeMap[] = [];
  readonly handlers = new Map<string, Handler[]>();
  readonly sources = new Map<string, { data: unknown }>();
  /** The source of each `setData`, in order. */
  readonly dataWrites: string[] = [];
  layers: { id: string; type: string; source: string; paint: Record<string, unknown> }[] = [];
  readonly styles: { style: unknown; options: unknown }[] = [];
  readonly flights: { center: [number, number]; zoom: number; duration: number }[] = [];
  readonly controls: { control: unknown; position: string }[] = [];
  zoom = 10.6;
  isLoaded = false;
  tilesLoaded = false;
  /** Whether the current style has loaded; a new style starts unloaded. */
  styleLoaded = false;
  removed = false;
  resizes = 0;
  repaints = 0;

  constructor(readonly options: { container: HTMLElement; style: unknown; center: [number, number]; zoom: number }) {
    if (fakeMapState.throwOnCreate) throw new Error("context lost");
    FakeMap.instances.push(this);
  }

  static last(): FakeMap {
    const map = FakeMap.instances.at(-1);
    if (!map) throw new Error("no map was created");
    return map;
  }

  on(type: string, handler: Handler) {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), handler]);
    return this;
  }

  fire(type: string, event?: unknown) {
    for (const handler of this.handlers.get(type) ?? []) handler(event);
  }

  click(longitude: number, latitude: number) {
    this.fire("click", { lngLat: { lng: longitude, lat: latitude } });
  }

  addControl(control: unknown, position: string) {
    this.controls.push({ control, position });
    return this;
  }

  loaded() {
    return this.isLoaded;
  }

  areTilesLoaded() {
    return this.tilesLoaded;
  }

  isStyleLoaded() {
    return this.styleLoaded;
  }

  getZoom() {
    return this.zoom;
  }

  getSource(id: string) {
    const source = this.sources.get(id);
    return source
      ? {
          setData: (data: unknown) => {
            this.dataWrites.push(id);
            source.data = data;
          },
        }
      : undefined;
  }

  addSource(id: string, spec: { data: unknown }) {
    this.sources.set(id, { data: spec.data });
  }

  addLayer(layer: FakeMap["layers"][number]) {
    this.layers.push(layer);
  }

  setStyle(style: unknown, options?: unknown) {
    this.styles.push({ style, options });
    this.styleLoaded = false;
    // A new style drops every source and layer, as the library does.
    this.sources.clear();
    this.layers = [];
  }

  flyTo(options: FakeMap["flights"][number]) {
    this.flights.push(options);
  }

  resize() {
    this.resizes += 1;
  }

  triggerRepaint() {
    this.repaints += 1;
  }

  remove() {
    this.removed = true;
  }

  sourceData(id: string): unknown {
    return this.sources.get(id)?.data;
  }
}

export class FakeMarker {
  static instances: FakeMarker[] = [];
  readonly element: HTMLElement;
  readonly anchor: string | undefined;
  draggable: boolean;
  lngLat: [number, number] = [0, 0];
  removed = false;
  private readonly handlers = new Map<string, Handler[]>();

  constructor(options: { element: HTMLElement; anchor?: string; draggable?: boolean }) {
    this.element = options.element;
    this.anchor = options.anchor;
    this.draggable = options.draggable ?? false;
    FakeMarker.instances.push(this);
  }

  setLngLat(position: [number, number]) {
    this.lngLat = position;
    return this;
  }

  addTo(map: FakeMap) {
    map.options.container.append(this.element);
    return this;
  }

  remove() {
    this.removed = true;
    this.element.remove();
    return this;
  }

  getElement() {
    return this.element;
  }

  setDraggable(draggable: boolean) {
    this.draggable = draggable;
    return this;
  }

  getLngLat() {
    return { lng: this.lngLat[0], lat: this.lngLat[1] };
  }

  on(type: string, handler: Handler) {
    this.handlers.set(type, [...(this.handlers.get(type) ?? []), handler]);
    return this;
  }

  dragTo(longitude: number, latitude: number) {
    this.lngLat = [longitude, latitude];
    for (const handler of this.handlers.get("dragend") ?? []) handler();
  }
}

class FakeControl {
  constructor(readonly options: unknown) {}
}

export const fakeLibrary = {
  Map: FakeMap,
  Marker: FakeMarker,
  NavigationControl: class NavigationControl extends FakeControl {},
  AttributionControl: class AttributionControl extends FakeControl {},
};

/** The replacement for the `map-library` module. */
export const fakeMapModule = {
  mapLibrary: () => fakeLibrary,
  loadedMapLibrary: () => (fakeMapState.libraryLoaded ? fakeLibrary : null),
  loadMapLibrary: () => fakeMapState.libraryLoad(),
  canRenderMaps: () => fakeMapState.webgl,
};

export function resetFakeMaps(): void {
  FakeMap.instances = [];
  FakeMarker.instances = [];
  fakeMapState.webgl = true;
  fakeMapState.throwOnCreate = false;
  fakeMapState.libraryLoaded = true;
  fakeMapState.libraryLoad = () => Promise.resolve(fakeLibrary);
}
