import { getShell, type QuorvaneShell } from "./shell-bridge";
import type { DeviceStatus, EnvironmentReport, SimulationRequest, TimeoutProfile } from "./types";

/** The one way the interface reaches the backend's device commands. */
export interface DeviceClient {
  environment(): Promise<EnvironmentReport>;
  refresh(): Promise<DeviceStatus>;
  prepare(): Promise<DeviceStatus>;
  startSimulation(request: SimulationRequest): Promise<DeviceStatus>;
  pauseSimulation(): Promise<DeviceStatus>;
  resumeSimulation(): Promise<DeviceStatus>;
  stopSimulation(): Promise<DeviceStatus>;
  stopTunnel(): Promise<DeviceStatus>;
  resetConnection(): Promise<DeviceStatus>;
  repairSetup(): Promise<EnvironmentReport>;
  configureTimeouts(profile: TimeoutProfile): Promise<void>;
}

/** Turns each operation into one IPC command; failures arrive as the command's error text, unchanged. */
export class NativeDeviceClient implements DeviceClient {
  constructor(private readonly shell: QuorvaneShell) {}

  private call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.shell.invoke(command, args) as Promise<T>;
  }

  environment() {
    return this.call<EnvironmentReport>("environment_report");
  }
  refresh() {
    return this.call<DeviceStatus>("refresh_device");
  }
  prepare() {
    return this.call<DeviceStatus>("prepare_device");
  }
  startSimulation(request: SimulationRequest) {
    return this.call<DeviceStatus>("start_simulation", { request });
  }
  pauseSimulation() {
    return this.call<DeviceStatus>("pause_simulation");
  }
  resumeSimulation() {
    return this.call<DeviceStatus>("resume_simulation");
  }
  stopSimulation() {
    return this.call<DeviceStatus>("stop_simulation");
  }
  stopTunnel() {
    return this.call<DeviceStatus>("stop_tunnel");
  }
  resetConnection() {
    return this.call<DeviceStatus>("reset_connection");
  }
  repairSetup() {
    return this.call<EnvironmentReport>("repair_setup");
  }
  async configureTimeouts(profile: TimeoutProfile) {
    await this.call<unknown>("configure_timeouts", { profile });
  }
}

export const PREVIEW_UNAVAILABLE = "The native Quorvane runtime is unavailable.";

export function previewEnvironmentReport(): EnvironmentReport {
  const detail = "Available only in the Quorvane desktop app.";
  return {
    platform: "Browser preview",
    pythonVersion: null,
    pymobiledeviceVersion: null,
    checks: [
      { id: "python", label: "Python", status: "missing", detail },
      { id: "pymobiledevice3", label: "pymobiledevice3", status: "missing", detail },
      { id: "appleDriver", label: "Apple USB driver", status: "missing", detail },
      { id: "deviceService", label: "Device service", status: "missing", detail },
    ],
    allReady: false,
  };
}

export function previewStatus(): DeviceStatus {
  return {
    phase: "noDevice",
    device: null,
    tunnel: "stopped",
    developerImage: "unknown",
    dvt: "stopped",
    simulation: null,
    restoreRequired: false,
    progress: 0,
    message: "Open the Quorvane desktop app to connect an iPhone.",
  };
}

/** Stands in outside the desktop shell (the interface opened in an ordinary browser). */
export class PreviewDeviceClient implements DeviceClient {
  private unavailable(): Promise<never> {
    return Promise.reject(new Error(PREVIEW_UNAVAILABLE));
  }

  async environment() {
    return previewEnvironmentReport();
  }
  async refresh() {
    return previewStatus();
  }
  prepare() {
    return this.unavailable();
  }
  startSimulation() {
    return this.unavailable();
  }
  pauseSimulation() {
    return this.unavailable();
  }
  resumeSimulation() {
    return this.unavailable();
  }
  stopSimulation() {
    return this.unavailable();
  }
  async stopTunnel() {
    return previewStatus();
  }
  async resetConnection() {
    return previewStatus();
  }
  async repairSetup() {
    return previewEnvironmentReport();
  }
  async configureTimeouts() {}
}

export function createDeviceClient(shell: QuorvaneShell | null): DeviceClient {
  return shell ? new NativeDeviceClient(shell) : new PreviewDeviceClient();
}

/** Chosen once when the interface loads and never replaced. */
export const deviceClient: DeviceClient = createDeviceClient(getShell());

export function toErrorMessage(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  return "An unexpected error occurred.";
}
