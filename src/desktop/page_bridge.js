// The page bridge: injected at document start into the application's own documents. It defines
// exactly one global, window.__QUORVANE_SHELL__; the contract is in page-bridge.md beside this file.
(() => {
  "use strict";
  const TOKEN = "@TOKEN@";
  const DISPATCH = "@DISPATCH@";
  const CHANNEL_PREFIX = "__quorvane_channel__:";
  const CLOSE_EVENT = "framework://close-requested";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.quorvane;
  if (!port || Object.prototype.hasOwnProperty.call(window, "__QUORVANE_SHELL__")) return;
  // Bound now, so that a page script replacing window.webkit later changes nothing.
  const post = port.postMessage.bind(port);

  const listeners = new Map(); // listener id -> { event, handler }
  const pending = new Set(); // { event, handler } whose registration has not been answered yet
  const channels = new Map(); // channel id -> Channel, while a call that carries it is pending
  const closeHandlers = new Set();
  let closeListener = null; // Promise of the backend listener id while closeHandlers is non-empty
  let nextChannelId = 1;
  let nextCall = 1;
  const calls = new Map(); // call number -> settle(answer text), while the call is pending

  class Channel {
    #id = nextChannelId++;
    onmessage = null;
    get id() {
      return this.#id;
    }
    toJSON() {
      return CHANNEL_PREFIX + this.#id;
    }
  }
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);

  function collectChannels(value, found, seen) {
    if (value instanceof Channel) {
      found.add(value);
    } else if (value !== null && typeof value === "object" && !seen.has(value)) {
      seen.add(value);
      for (const key of Object.keys(value)) collectChannels(value[key], found, seen);
    }
  }

  function invoke(command, args = {}) {
    const found = new Set();
    const call = nextCall++;
    let message;
    try {
      // Inside the try: arguments nested too deep for the stack reject like any other bad value.
      collectChannels(args, found, new Set());
      message = JSON.stringify({
        token: TOKEN,
        command: String(command),
        args: args === undefined ? {} : args,
        channels: [...found].map((channel) => channel.id),
        call,
      });
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    for (const channel of found) channels.set(channel.id, channel);
    const release = () => {
      calls.delete(call);
      for (const channel of found) channels.delete(channel.id);
    };
    return new Promise((resolve, reject) => {
      // The answer arrives in a batch, behind what the backend produced before it; a message the
      // backend could not read as a call is answered through its reply instead.
      const settle = (text) => {
        release();
        const answer = JSON.parse(text);
        if (answer.abandoned) return; // the command never answers
        if (answer.ok) resolve(answer.value === undefined ? null : answer.value);
        else reject(String(answer.error));
      };
      calls.set(call, settle);
      post(message).then(
        (text) => {
          if (text && calls.get(call) === settle) settle(text);
        },
        (error) => {
          release();
          reject(String(error && error.message ? error.message : error));
        },
      );
    });
  }

  async function listen(event, handler) {
    if (typeof handler !== "function") throw "The listener must be a function.";
    // The backend may send the event as soon as it has registered the listener, before its answer
    // reaches this page: until then the handler waits among the pending ones.
    const entry = { event, handler };
    pending.add(entry);
    try {
      const id = await invoke("framework:event|listen", { event });
      listeners.set(id, entry);
      return id;
    } finally {
      pending.delete(entry);
    }
  }

  async function unlisten(event, listenerId) {
    listeners.delete(listenerId);
    await invoke("framework:event|unlisten", { event, eventId: listenerId });
  }

  function deliverEvent(event, payload) {
    if (event === CLOSE_EVENT) return deliverCloseRequest();
    for (const entry of [...listeners.values(), ...pending]) {
      if (entry.event !== event) continue;
      try {
        entry.handler(payload === undefined ? null : payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  function deliverCloseRequest() {
    let prevented = false;
    const event = Object.freeze({
      preventDefault() {
        prevented = true;
      },
    });
    for (const handler of [...closeHandlers]) {
      try {
        handler(event);
      } catch (error) {
        console.error(error);
      }
    }
    if (!prevented) destroyWindow().catch((error) => console.error(error));
  }

  async function onCloseRequested(handler) {
    if (typeof handler !== "function") throw "The handler must be a function.";
    closeHandlers.add(handler);
    if (!closeListener) {
      closeListener = invoke("framework:event|listen", { event: CLOSE_EVENT });
      closeListener.catch(() => {
        closeListener = null;
      });
    }
    try {
      await closeListener;
    } catch (error) {
      closeHandlers.delete(handler);
      throw error;
    }
    let removed = false;
    return async () => {
      if (removed) return;
      removed = true;
      closeHandlers.delete(handler);
      if (closeHandlers.size === 0 && closeListener) {
        const pending = closeListener;
        closeListener = null;
        const id = await pending;
        await invoke("framework:event|unlisten", { event: CLOSE_EVENT, eventId: id });
      }
    };
  }

  function destroyWindow() {
    return invoke("framework:window|destroy", {}).then(() => undefined);
  }

  // Called by the backend with a batch of events, channel messages and answers, in the order
  // produced.
  function dispatch(batch) {
    for (const item of batch) {
      if (item.r !== undefined) {
        const settle = calls.get(item.r);
        if (settle) settle(item.a);
      } else if (item.c !== undefined) {
        const channel = channels.get(item.c);
        if (channel && typeof channel.onmessage === "function") {
          try {
            channel.onmessage(item.m === undefined ? null : item.m);
          } catch (error) {
            console.error(error);
          }
        }
      } else {
        deliverEvent(item.e, item.p);
      }
    }
  }

  const shell = {
    invoke,
    listen,
    unlisten,
    Channel,
    onCloseRequested,
    destroyWindow,
  };
  Object.defineProperty(shell, DISPATCH, { value: dispatch, enumerable: false });
  Object.freeze(shell);
  Object.defineProperty(window, "__QUORVANE_SHELL__", {
    value: shell,
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
