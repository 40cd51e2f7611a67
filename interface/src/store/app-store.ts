// The interface's single state store: the merged device status, the user's data and settings, the polls,
// and every action the pages call. Framework-free; AppProvider binds it to React.
import { toErrorMessage, type DeviceClient } from "../device/device-client";
import { validateCoordinates } from "../device/coordinates";
import { BACKEND_HELD_MESSAGE, deriveDeviceState, type DeviceStateView } from "../device/device-state";
import { listenToShellEvent, type QuorvaneShell } from "../device/shell-bridge";
import {
  isBackendBusyPhase,
  type DeviceStatus,
  type EnvironmentReport,
  type Location,
  type SimulationConfig,
  type SimulationMode,
  type SimulationRequest,
  type StoreStatus,
  type TimeoutProfile,
} from "../device/types";
import { MAX_ACTIVITY, type LocalStore } from "../storage/local-store";
import type {
  ActivityEntry,
  ActivityLevel,
  FavoriteLocation,
  MapProviderPreference,
  RecentLocation,
  Theme,
} from "../storage/records";
import { routePace } from "../routing/travel-profiles";
import { DEFAULT_SIMULATION_CONFIG, DEFAULT_TARGET, INITIAL_STATUS } from "./constants";
import { ExternalStore } from "./external-store";
import * as lists from "./location-lists";
import { newLocalId, timestamp } from "./local-id";
import { configForMode } from "./mode-config";
import type { PageVisibility } from "./page-visibility";
import { mergeStatus, sameMinute, sameStatus } from "./status-merge";

export type View = "map" | "devices" | "favorites" | "activity" | "settings";
export type ClearKind = "history" | "favorites" | "logs" | "all";

export interface AppState {
  view: View;
  status: StoreStatus;
  deviceState: DeviceStateView;
  environment: EnvironmentReport | null;
  lastVerifiedAt: string | null;
  defaultLocation: Location;
  target: Location;
  defaultSimulationMode: SimulationMode;
  simulationConfig: SimulationConfig;
  favorites: FavoriteLocation[];
  recents: RecentLocation[];
  activity: ActivityEntry[];
  theme: Theme;
  loading: boolean;
  repairingSetup: boolean;
  resettingConnection: boolean;
  timeoutProfile: TimeoutProfile;
  mapProviderPreference: MapProviderPreference;
  onboardingOpen: boolean;
}

export interface AppActions {
  setView(view: View): void;
  setTarget(location: Location): void;
  resetTestCenter(): void;
  setSimulationConfig(config: SimulationConfig | ((current: SimulationConfig) => SimulationConfig)): void;
  setCurrentAsDefaultLocation(): void;
  setDefaultSimulationMode(mode: SimulationMode): void;
  setMapProviderPreference(preference: MapProviderPreference): void;
  toggleTheme(): void;
  setTimeoutProfile(profile: TimeoutProfile): Promise<void>;
  setOnboardingOpen(open: boolean): void;
  completeOnboarding(): void;
  refresh(): Promise<void>;
  prepareDevice(): Promise<boolean>;
  startSimulation(): Promise<boolean>;
  pauseSimulation(): Promise<boolean>;
  resumeSimulation(): Promise<boolean>;
  stopSimulation(): Promise<boolean>;
  cancelOperation(): Promise<void>;
  resetConnection(): Promise<void>;
  repairSetup(): Promise<void>;
  addFavorite(): void;
  saveFavorite(location: Location): void;
  renameFavorite(id: string, label: string): void;
  removeFavorite(id: string): void;
  selectSavedLocation(location: Location): void;
  clearLocalData(kind: ClearKind): void;
}

export type AppContextValue = AppState & AppActions;

export interface AppStoreDeps {
  client: DeviceClient;
  /** The page bridge for status events; null outside the desktop shell. */
  shell: QuorvaneShell | null;
  storage: LocalStore;
  visibility: PageVisibility;
  /** The element that carries `data-theme`. */
  root: HTMLElement | null;
}

export const STATUS_EVENT = "quorvane://status";
export const RESTORE_WATCH_PERIOD_MS = 5000;
export const ACTIVE_MOTION_PERIOD_MS = 1000;
export const IDLE_POLL_PERIOD_MS = 5000;

const STORAGE_FAILURE_TITLE = "Changes could not be saved on this computer";
const STORAGE_FAILURE_DETAIL =
  "The web view refused to store Quorvane\u2019s data; its storage may be full. Your changes stay in effect until Quorvane closes.";

type PollName = "restoreWatch" | "activeMotion" | "idle";

interface PollArm {
  key: string;
  timer: ReturnType<typeof setInterval>;
  ended: boolean;
}

function initialSimulationConfig(storage: LocalStore, mode: SimulationMode): SimulationConfig {
  const config: SimulationConfig = { ...DEFAULT_SIMULATION_CONFIG, mode };
  if (mode !== "kovRoute") return config;
  const plan = storage.getKovRoutePlan();
  if (!plan) return config;
  return { ...config, kovRoute: plan, intervalSeconds: 1, speedMetersPerSecond: routePace(plan) };
}

function initialState(storage: LocalStore): AppState {
  const savedDefault = storage.getDefaultLocation();
  const defaultSimulationMode = storage.getDefaultSimulationMode();
  return {
    view: "map",
    status: INITIAL_STATUS,
    deviceState: deriveDeviceState(INITIAL_STATUS, null, null),
    environment: null,
    lastVerifiedAt: null,
    defaultLocation: savedDefault ?? DEFAULT_TARGET,
    target: storage.getSelectedLocation() ?? savedDefault ?? DEFAULT_TARGET,
    defaultSimulationMode,
    simulationConfig: initialSimulationConfig(storage, defaultSimulationMode),
    favorites: storage.getFavorites(),
    recents: storage.getRecents(),
    activity: storage.getActivity(),
    theme: storage.getTheme(),
    loading: true,
    repairingSetup: false,
    resettingConnection: false,
    timeoutProfile: storage.getTimeoutProfile(),
    mapProviderPreference: storage.getMapProviderPreference(),
    onboardingOpen: !storage.hasSeenOnboarding(),
  };
}

/** True for the backend's refusal of a device command while it closes or installs an app update. */
function heldBack(result: PromiseSettledResult<unknown>): boolean {
  return result.status === "rejected" && toErrorMessage(result.reason) === BACKEND_HELD_MESSAGE;
}

/** Why a device check failed: the backend's own refusal while it closes or installs, else the general text. */
function checkFailureMessage(reason: unknown): string {
  const text = toErrorMessage(reason);
  return text === BACKEND_HELD_MESSAGE ? text : "Quorvane could not inspect the connected device.";
}

function isStatusPayload(payload: unknown): payload is DeviceStatus {
  return typeof payload === "object" && payload !== null && typeof (payload as { phase?: unknown }).phase === "string";
}

/** Phases in which a start cannot go ahead until the user acts on the phone. */
const NOT_STARTABLE = new Set(["noDevice", "deviceLocked", "trustRequired", "developerModeRequired"]);

export class AppStore extends ExternalStore<AppState> {
  private running = false;
  private cleanups: (() => void)[] = [];

  private startupRun = 0;
  /** The current start-up check was refused while the backend was held: it waits for the install to end. */
  private startupCheckHeld = false;
  /** The latest start-up run begun when an app update install last ended. */
  private installEndedAtRun = 0;
  private startGeneration = 0;
  private startInFlight: Promise<boolean> | null = null;
  private resetInFlight: Promise<void> | null = null;
  private refreshInFlight: Promise<DeviceStatus> | null = null;
  private idlePollRefresh: Promise<DeviceStatus> | null = null;
  private readonly polls: Record<PollName, PollArm | null> = { restoreWatch: null, activeMotion: null, idle: null };
  private storageFailureReported = false;

  readonly actions: AppActions;

  constructor(private readonly deps: AppStoreDeps) {
    super(initialState(deps.storage));
    this.applyThemeAttribute(this.state.theme);
    this.actions = this.bindActions();
  }

  /** Registers the listeners, applies the theme, considers the polls and runs the start-up check. */
  start(): void {
    if (this.running) return;
    this.running = true;
    this.cleanups = [
      this.deps.storage.onWriteFailure(() => this.reportStorageFailure()),
      this.deps.visibility.subscribe(() => this.onVisibilityChange()),
    ];
    this.applyTheme(this.state.theme);
    if (this.deps.shell) {
      this.cleanups.push(listenToShellEvent(this.deps.shell, STATUS_EVENT, (payload) => this.onStatusEvent(payload)));
    }
    this.reconsiderPolls();
    void this.startupCheck();
  }

  /** Removes the listeners, disarms every poll and supersedes a start-up check still running. */
  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.startupRun += 1;
    for (const cleanup of this.cleanups) cleanup();
    this.cleanups = [];
    for (const name of Object.keys(this.polls) as PollName[]) this.disarm(name);
  }

  // ---- state --------------------------------------------------------------------------------------

  private update(patch: Partial<AppState>): void {
    const previous = this.state;
    const next = { ...previous, ...patch };
    if (
      next.status !== previous.status ||
      next.lastVerifiedAt !== previous.lastVerifiedAt ||
      next.environment !== previous.environment
    ) {
      next.deviceState = deriveDeviceState(next.status, next.lastVerifiedAt, next.environment?.allReady ?? null);
    }
    this.state = next;
    if (next.theme !== previous.theme) this.applyTheme(next.theme);
    if (next.timeoutProfile !== previous.timeoutProfile && this.running) void this.startupCheck();
    this.reconsiderPolls();
    this.notify();
  }

  private applyThemeAttribute(theme: Theme): void {
    this.deps.root?.setAttribute("data-theme", theme);
  }

  private applyTheme(theme: Theme): void {
    this.applyThemeAttribute(theme);
    this.deps.storage.setTheme(theme);
  }

  /** A refused write keeps the in-memory state; the user hears of it once per run. */
  private reportStorageFailure(): void {
    if (this.storageFailureReported) return;
    this.storageFailureReported = true;
    // Deferred: the failing write may happen in the middle of another state change.
    void Promise.resolve().then(() => this.appendActivity("warning", STORAGE_FAILURE_TITLE, STORAGE_FAILURE_DETAIL));
  }

  private acceptStatus(status: StoreStatus, fromStopOrReset = false, stamp = true): void {
    const merged = mergeStatus(this.state.status, status, fromStopOrReset);
    const at = timestamp();
    // A status that did not change leaves the page alone (the idle poll brings one every 5 s); its
    // stamp moves only when it reaches another minute, the precision at which the page shows it.
    if (sameStatus(merged, this.state.status)) {
      if (stamp && !sameMinute(this.state.lastVerifiedAt, at)) this.update({ lastVerifiedAt: at });
      return;
    }
    this.update(stamp ? { status: merged, lastVerifiedAt: at } : { status: merged });
  }

  /** Sets a status the interface made itself, without merge or stamp. */
  private setStatus(patch: Partial<StoreStatus>): void {
    this.update({ status: { ...this.state.status, ...patch } });
  }

  private setErrorStatus(message: string, reason: unknown): void {
    this.setStatus({
      phase: "error",
      progress: 0,
      message,
      technicalDetails: toErrorMessage(reason),
      recoverable: true,
    });
  }

  private appendActivity(level: ActivityLevel, title: string, detail: string): void {
    const entry: ActivityEntry = { level, title, detail, id: newLocalId(), timestamp: timestamp() };
    const activity = [entry, ...this.state.activity].slice(0, MAX_ACTIVITY);
    this.update({ activity });
    this.deps.storage.setActivity(activity);
  }

  /** One `refresh_device` request at a time: callers join the one in flight and each applies its result. */
  private sharedRefresh(): Promise<DeviceStatus> {
    if (this.refreshInFlight) return this.refreshInFlight;
    const request = this.deps.client.refresh();
    this.refreshInFlight = request;
    const forget = () => {
      if (this.refreshInFlight === request) this.refreshInFlight = null;
    };
    request.then(forget, forget);
    return request;
  }

  private onStatusEvent(payload: unknown): void {
    if (!isStatusPayload(payload)) return;
    // The idle poll's own check would otherwise flash "checking" on every tick.
    if (this.idlePollRefresh && payload.phase === "deviceDetected") return;
    this.acceptStatus(payload, false, false);
  }

  /**
   * An app update install ended without a restart, or the page learnt that none is under way. A start-up
   * check refused for an install learnt nothing of the phone or of the local services, and nothing else
   * asks for the report: the check is made again, once.
   */
  installEnded(): void {
    this.installEndedAtRun = this.startupRun;
    if (!this.startupCheckHeld || !this.running) return;
    this.startupCheckHeld = false;
    void this.startupCheck();
  }

  private async startupCheck(): Promise<void> {
    const run = ++this.startupRun;
    this.startupCheckHeld = false;
    const { client } = this.deps;
    try {
      await client.configureTimeouts(this.state.timeoutProfile);
    } catch {
      // The backend keeps its current limits; the check goes on.
    }
    const [report, refreshed] = await Promise.allSettled([client.environment(), this.sharedRefresh()]);
    if (run !== this.startupRun || !this.running) return;
    const status: StoreStatus =
      refreshed.status === "fulfilled"
        ? refreshed.value
        : {
            ...INITIAL_STATUS,
            phase: "error",
            progress: 0,
            message: checkFailureMessage(refreshed.reason),
            technicalDetails: toErrorMessage(refreshed.reason),
            recoverable: true,
          };
    this.update({
      environment: report.status === "fulfilled" ? report.value : this.state.environment,
      status: mergeStatus(this.state.status, status),
      lastVerifiedAt: timestamp(),
      loading: false,
    });
    if (!heldBack(report) && !heldBack(refreshed)) return;
    // The refusal may arrive after the install that caused it has ended.
    if (run <= this.installEndedAtRun) void this.startupCheck();
    else this.startupCheckHeld = true;
  }

  // ---- polls --------------------------------------------------------------------------------------

  /** Each poll's key names the values of its condition; null while the condition does not hold. */
  private pollKeys(): Record<PollName, string | null> {
    const { status, loading, resettingConnection } = this.state;
    const simulation = status.simulation;
    return {
      restoreWatch: status.restoreRequired && status.phase !== "restoringRealLocation" ? status.phase : null,
      activeMotion:
        status.phase === "locationActive" && simulation && simulation.mode !== "fixed" && !simulation.paused
          ? simulation.mode
          : null,
      idle:
        !loading && !resettingConnection && !status.restoreRequired && !isBackendBusyPhase(status.phase)
          ? status.phase
          : null,
    };
  }

  private reconsiderPolls(): void {
    if (!this.running) return;
    const keys = this.pollKeys();
    for (const name of Object.keys(keys) as PollName[]) {
      const key = keys[name];
      const arm = this.polls[name];
      if (arm && arm.key === key) continue;
      this.disarm(name);
      if (key !== null) this.arm(name, key);
    }
  }

  private arm(name: PollName, key: string): void {
    const period =
      name === "activeMotion"
        ? ACTIVE_MOTION_PERIOD_MS
        : name === "restoreWatch"
          ? RESTORE_WATCH_PERIOD_MS
          : IDLE_POLL_PERIOD_MS;
    const arm: PollArm = { key, ended: false, timer: setInterval(() => this.tick(name, arm), period) };
    this.polls[name] = arm;
  }

  private disarm(name: PollName): void {
    const arm = this.polls[name];
    if (!arm) return;
    clearInterval(arm.timer);
    arm.ended = true;
    this.polls[name] = null;
  }

  private onVisibilityChange(): void {
    if (!this.deps.visibility.isVisible()) return;
    for (const name of ["activeMotion", "idle"] as const) {
      const arm = this.polls[name];
      if (arm) this.tick(name, arm);
    }
  }

  private tick(name: PollName, arm: PollArm): void {
    if (name === "restoreWatch") {
      this.sharedRefresh().then((status) => this.acceptStatus(status), () => undefined);
      return;
    }
    if (!this.deps.visibility.isVisible()) return;
    if (name === "activeMotion") {
      this.sharedRefresh().then((status) => this.acceptStatus(status), () => undefined);
      return;
    }
    this.idleTick(arm);
  }

  private idleTick(arm: PollArm): void {
    const request = this.sharedRefresh();
    this.idlePollRefresh = request;
    request
      .then(
        (status) => {
          if (!arm.ended) this.acceptStatus(status);
        },
        (reason) => {
          if (arm.ended) return;
          const current = this.state.status;
          if (current.phase === "noDevice" && !current.restoreRequired) {
            this.setStatus({ technicalDetails: toErrorMessage(reason), recoverable: true });
          }
        },
      )
      .finally(() => {
        if (this.idlePollRefresh === request) this.idlePollRefresh = null;
      });
  }

  // ---- device actions -----------------------------------------------------------------------------

  private async refresh(): Promise<void> {
    this.update({ loading: true });
    try {
      const status = await this.sharedRefresh();
      this.acceptStatus(status);
      this.appendActivity("info", "Device check completed", status.message);
    } catch (reason) {
      this.setErrorStatus(checkFailureMessage(reason), reason);
    } finally {
      this.update({ loading: false });
    }
  }

  private async prepareDevice(): Promise<boolean> {
    this.setStatus({
      phase: "preparingDeveloperServices",
      developerImage: "mounting",
      progress: 30,
      message: "Preparing developer services\u2026",
    });
    try {
      const status = await this.deps.client.prepare();
      this.acceptStatus(status);
      this.appendActivity("success", "Developer services prepared", status.message);
      return true;
    } catch (reason) {
      this.setErrorStatus("Developer services could not be prepared.", reason);
      this.appendActivity("error", "Developer preparation failed", toErrorMessage(reason));
      return false;
    }
  }

  private startSimulation(): Promise<boolean> {
    if (this.startInFlight) return this.startInFlight;
    const start = this.runStart();
    this.startInFlight = start;
    const forget = () => {
      if (this.startInFlight === start) this.startInFlight = null;
    };
    start.then(forget, forget);
    return start;
  }

  private startTarget(config: SimulationConfig): Location {
    const firstStop = config.mode === "kovRoute" ? config.kovRoute?.stops[0] : undefined;
    if (firstStop) {
      return { latitude: firstStop.latitude, longitude: firstStop.longitude, label: firstStop.label ?? "" };
    }
    return this.state.target;
  }

  private async runStart(): Promise<boolean> {
    const generation = ++this.startGeneration;
    const config = this.state.simulationConfig;
    const target = this.startTarget(config);
    const invalid = validateCoordinates(target);
    if (invalid) {
      const { technicalDetails: _dropped, ...rest } = this.state.status;
      this.update({ status: { ...rest, phase: "error", message: invalid } });
      return false;
    }
    const { status } = this.state;
    if (!status.device || NOT_STARTABLE.has(status.phase)) {
      this.setStatus({ message: "Connect, unlock, trust, and prepare your iPhone before starting simulation." });
      return false;
    }
    const request: SimulationRequest = { target: { ...target }, config: { ...config } };
    const current = () => generation === this.startGeneration;

    this.setStatus({ phase: "preparingDeveloperServices", progress: 24, message: "Preparing developer services\u2026" });
    try {
      const prepared = await this.deps.client.prepare();
      if (!current()) return false;
      this.acceptStatus(prepared);
      // From here the location may be on the phone: the restore requirement holds until a stop clears it.
      this.setStatus({
        phase: "applyingLocation",
        restoreRequired: true,
        progress: 86,
        message: "Applying coordinates\u2026",
      });
      const started = await this.deps.client.startSimulation(request);
      if (!current()) return false;
      this.acceptStatus(started);
      const recents = lists.addRecent(this.state.recents, request.target, newLocalId(), timestamp());
      this.update({ recents });
      this.deps.storage.setRecents(recents);
      this.appendActivity(
        "success",
        "Simulation started",
        `${config.mode} started; the developer-services command completed on the authorized device.`,
      );
      return true;
    } catch (reason) {
      if (!current()) return false;
      this.setErrorStatus("The location could not be applied. Check the device connection and try again.", reason);
      this.appendActivity("error", "Simulation failed", toErrorMessage(reason));
      return false;
    }
  }

  private async pauseOrResume(pause: boolean): Promise<boolean> {
    try {
      const status = pause ? await this.deps.client.pauseSimulation() : await this.deps.client.resumeSimulation();
      this.acceptStatus(status);
      if (pause) this.appendActivity("info", "Simulation paused", "The last sent location remains applied.");
      else this.appendActivity("info", "Simulation resumed", "Scheduled backend updates resumed.");
      return true;
    } catch (reason) {
      this.appendActivity("error", pause ? "Pause failed" : "Resume failed", toErrorMessage(reason));
      return false;
    }
  }

  private async stopSimulation(): Promise<boolean> {
    this.setStatus({ phase: "restoringRealLocation", progress: 45, message: "Clearing simulated location\u2026" });
    try {
      const status = await this.deps.client.stopSimulation();
      this.acceptStatus(status, true);
      const title = status.message.startsWith("No active Quorvane session")
        ? "Restore check completed"
        : "Simulation stopped";
      this.appendActivity("success", title, status.message);
      return true;
    } catch (reason) {
      this.setErrorStatus("The clear command did not complete. Keep the device connected and try again.", reason);
      this.appendActivity("error", "Restore failed", toErrorMessage(reason));
      return false;
    }
  }

  /** Ends the interest in a running start so that its late results are dropped. */
  private abandonStart(): void {
    this.startGeneration += 1;
    this.startInFlight = null;
  }

  private async cancelOperation(): Promise<void> {
    this.abandonStart();
    try {
      const status = await this.deps.client.stopTunnel();
      // The backend's cancel restores the real location itself while a restore is pending, so its
      // result may clear what the page shows, as a stop's does: a start cancelled by the second
      // click of a double click would otherwise leave a location shown active that is not.
      this.acceptStatus(status, true);
      this.appendActivity("warning", "Operation cancelled", "Quorvane stopped and collected its current device worker.");
    } catch (reason) {
      this.setErrorStatus(
        "The operation could not be cancelled cleanly. Open Devices and try location restore.",
        reason,
      );
      this.appendActivity("error", "Cancellation failed", toErrorMessage(reason));
    }
  }

  private resetConnection(): Promise<void> {
    if (this.resetInFlight) return this.resetInFlight;
    const reset = this.runReset();
    this.resetInFlight = reset;
    const forget = () => {
      if (this.resetInFlight === reset) this.resetInFlight = null;
    };
    reset.then(forget, forget);
    return reset;
  }

  private async runReset(): Promise<void> {
    this.abandonStart();
    this.update({ resettingConnection: true });
    try {
      const status = await this.deps.client.resetConnection();
      this.acceptStatus(status, true);
      this.appendActivity("info", "Connection reset", status.message);
    } catch (reason) {
      this.setErrorStatus(
        "Quorvane could not reset its device connection. Keep the iPhone connected and try again.",
        reason,
      );
      this.appendActivity("error", "Connection reset failed", toErrorMessage(reason));
    } finally {
      this.update({ resettingConnection: false });
    }
  }

  private async repairSetup(): Promise<void> {
    this.update({ repairingSetup: true, loading: true });
    try {
      const report = await this.deps.client.repairSetup();
      this.update({ environment: report });
      this.appendActivity(
        report.allReady ? "success" : "warning",
        "Setup check finished",
        report.allReady ? "All required dependencies are available." : "Some dependencies still need attention.",
      );
    } catch (reason) {
      this.setErrorStatus("Setup repair could not finish. Review the dependency actions and try again.", reason);
      this.appendActivity("error", "Setup repair failed", toErrorMessage(reason));
    } finally {
      this.update({ repairingSetup: false, loading: false });
    }
  }

  private async setTimeoutProfile(profile: TimeoutProfile): Promise<void> {
    await this.deps.client.configureTimeouts(profile);
    this.update({ timeoutProfile: profile });
    this.deps.storage.setTimeoutProfile(profile);
    this.appendActivity(
      "info",
      "Device timeout profile changed",
      profile === "patient" ? "Patient timeouts are enabled for slower connections." : "Standard timeouts are enabled.",
    );
  }

  // ---- data actions -------------------------------------------------------------------------------

  private setTarget(location: Location): void {
    this.update({ target: location });
    this.deps.storage.setSelectedLocation(location);
  }

  private setFavorites(favorites: FavoriteLocation[]): void {
    if (favorites === this.state.favorites) return;
    this.update({ favorites });
    this.deps.storage.setFavorites(favorites);
  }

  private clearLocalData(kind: ClearKind): void {
    const { storage } = this.deps;
    if (kind === "history" || kind === "all") storage.clearHistory();
    if (kind === "favorites" || kind === "all") storage.clearFavorites();
    if (kind === "logs" || kind === "all") storage.clearLogs();
    if (kind === "history") return this.update({ recents: [] });
    if (kind === "favorites") return this.update({ favorites: [] });
    if (kind === "logs") return this.update({ activity: [] });
    storage.clearAll();
    // Defaults are not written back; a theme or profile that changes is applied (and the theme stored).
    this.update({
      recents: [],
      favorites: [],
      activity: [],
      theme: "dark",
      defaultLocation: DEFAULT_TARGET,
      target: DEFAULT_TARGET,
      defaultSimulationMode: "fixed",
      simulationConfig: DEFAULT_SIMULATION_CONFIG,
      mapProviderPreference: "automatic",
      timeoutProfile: "standard",
    });
  }

  /** The current configuration in another mode; a street route takes up the plan in use or the saved one. */
  private configForDefaultMode(mode: SimulationMode): SimulationConfig {
    const current = this.state.simulationConfig;
    if (mode !== "kovRoute") return configForMode(current, mode, current.speedMetersPerSecond);
    const plan = current.kovRoute ?? this.deps.storage.getKovRoutePlan();
    if (!plan) return configForMode(current, mode, current.speedMetersPerSecond);
    return configForMode({ ...current, kovRoute: plan }, mode, routePace(plan));
  }

  private bindActions(): AppActions {
    const { storage } = this.deps;
    return {
      setView: (view) => this.update({ view }),
      setTarget: (location) => this.setTarget(location),
      resetTestCenter: () => this.setTarget(this.state.defaultLocation),
      setSimulationConfig: (config) =>
        this.update({ simulationConfig: typeof config === "function" ? config(this.state.simulationConfig) : config }),
      setCurrentAsDefaultLocation: () => {
        const location = this.state.target;
        this.update({ defaultLocation: location });
        storage.setDefaultLocation(location);
        this.appendActivity("info", "Default location changed", "The selected coordinates are now the local default.");
      },
      setDefaultSimulationMode: (mode) => {
        this.update({ defaultSimulationMode: mode, simulationConfig: this.configForDefaultMode(mode) });
        storage.setDefaultSimulationMode(mode);
      },
      setMapProviderPreference: (preference) => {
        this.update({ mapProviderPreference: preference });
        storage.setMapProviderPreference(preference);
      },
      toggleTheme: () => this.update({ theme: this.state.theme === "dark" ? "light" : "dark" }),
      setTimeoutProfile: (profile) => this.setTimeoutProfile(profile),
      setOnboardingOpen: (open) => this.update({ onboardingOpen: open }),
      completeOnboarding: () => {
        this.update({ onboardingOpen: false });
        storage.completeOnboarding();
      },
      refresh: () => this.refresh(),
      prepareDevice: () => this.prepareDevice(),
      startSimulation: () => this.startSimulation(),
      pauseSimulation: () => this.pauseOrResume(true),
      resumeSimulation: () => this.pauseOrResume(false),
      stopSimulation: () => this.stopSimulation(),
      cancelOperation: () => this.cancelOperation(),
      resetConnection: () => this.resetConnection(),
      repairSetup: () => this.repairSetup(),
      addFavorite: () =>
        this.setFavorites(lists.addFavorite(this.state.favorites, this.state.target, newLocalId(), timestamp())),
      saveFavorite: (location) =>
        this.setFavorites(lists.saveFavorite(this.state.favorites, location, newLocalId(), timestamp())),
      renameFavorite: (id, label) => this.setFavorites(lists.renameFavorite(this.state.favorites, id, label)),
      removeFavorite: (id) => this.setFavorites(lists.removeFavorite(this.state.favorites, id)),
      selectSavedLocation: (location) => {
        this.setTarget(location);
        this.update({ view: "map" });
      },
      clearLocalData: (kind) => this.clearLocalData(kind),
    };
  }
}
