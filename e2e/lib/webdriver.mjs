// A small WebDriver client for WebKitWebDriver: just the endpoints the end-to-end tests use.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function request(base, method, path, body, timeoutMs = 60_000) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const data = await response.json();
  if (!response.ok) {
    const error = data.value || {};
    throw new Error(`${method} ${path}: ${error.error || response.status}: ${error.message || ""}`);
  }
  return data.value;
}

// Starts WebKitWebDriver on a free port; `output` collects its standard streams, which also carry
// the standard streams of the application it starts.
export async function startDriver({ env = process.env } = {}) {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
  const driver = { port, child, output: "", base: `http://127.0.0.1:${port}` };
  child.stdout.on("data", (chunk) => (driver.output += chunk));
  child.stderr.on("data", (chunk) => (driver.output += chunk));
  const deadline = Date.now() + 15_000;
  for (;;) {
    try {
      const status = await request(driver.base, "GET", "/status", undefined, 1000);
      if (status.ready !== false) break;
    } catch {
      if (Date.now() > deadline) throw new Error("WebKitWebDriver did not start");
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  driver.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await new Promise((r) => {
        const timer = setTimeout(() => {
          child.kill("SIGKILL");
          r();
        }, 5000);
        child.once("exit", () => {
          clearTimeout(timer);
          r();
        });
      });
    }
  };
  return driver;
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  // One session per driver; session creation starts the application, so it gets a time limit.
  static async create(driver, capabilities, timeoutMs = 60_000) {
    const value = await request(driver.base, "POST", "/session", { capabilities: { alwaysMatch: capabilities } }, timeoutMs);
    return new Session(driver, value.sessionId);
  }

  call(method, path, body, timeoutMs) {
    return request(this.driver.base, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  // Runs `body` as the body of an async function in the page; `args` are its `args` parameter.
  // Resolves with { ok, value } or { ok: false, error, type } (type: typeof the rejection reason).
  async run(body, ...args) {
    const script = `
      const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
      (async () => {
        try {
          const value = await (async (args) => { ${body} })(args);
          return { ok: true, value: value === undefined ? null : value };
        } catch (error) {
          return { ok: false, error: typeof error === "string" ? error : String(error), type: typeof error };
        }
      })().then(done);`;
    return this.call("POST", "/execute/async", { script, args }, 60_000);
  }

  // Like run(), but throws when the page's function rejects.
  async eval(body, ...args) {
    const result = await this.run(body, ...args);
    if (!result.ok) throw new Error(`page rejected: ${result.error}`);
    return result.value;
  }

  async findElement(css) {
    const value = await this.call("POST", "/element", { using: "css selector", value: css });
    return Object.values(value)[0];
  }

  // A real click, with the user gesture that a script's click() lacks.
  async click(css) {
    const id = await this.findElement(css);
    return this.call("POST", `/element/${id}/click`, {});
  }

  async screenshot() {
    return Buffer.from(await this.call("GET", "/screenshot"), "base64");
  }

  async title() {
    return this.call("GET", "/title");
  }

  async setScriptTimeout(ms) {
    return this.call("POST", "/timeouts", { script: ms });
  }

  async delete() {
    try {
      await this.call("DELETE", "", undefined, 10_000);
    } catch {
      // the application may already be gone
    }
  }
}
