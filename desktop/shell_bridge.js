// The page's way into the app, served beside index.html as "./bridge.js".
// call(method, ...args) runs a method of the app by its name and settles with
// its result, or rejects with an Error carrying the app's message text.
// on('state', fn) receives every changed snapshot. Calls travel to the app
// through the web view's message handler "tessaroute"; the app answers by
// running __tessaroute.settle() and __tessaroute.emit() in the page.

const channel = globalThis.webkit?.messageHandlers?.tessaroute;
if (!channel) {
  // Not inside the app: the page falls back to its sample mode.
  throw new Error('not running inside the Tessaroute app');
}

const pending = new Map();
const handlers = new Map();
let nextId = 1;

function settle(id, error, result) {
  const waiting = pending.get(id);
  if (!waiting) return;
  pending.delete(id);
  if (error === null || error === undefined) waiting.resolve(result);
  else waiting.reject(new Error(String(error)));
}

function emit(eventName, data) {
  for (const handler of handlers.get(eventName) || []) {
    try {
      handler(data);
    } catch (err) {
      console.error(err);
    }
  }
}

Object.defineProperty(globalThis, '__tessaroute', { value: Object.freeze({ settle, emit }) });

export function call(method, ...args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage(JSON.stringify({ id, method, args }));
    } catch (err) {
      pending.delete(id);
      reject(err instanceof Error ? err : new Error(String(err)));
    }
  });
}

// Returns a function that stops the handler.
export function on(eventName, handler) {
  if (!handlers.has(eventName)) handlers.set(eventName, new Set());
  handlers.get(eventName).add(handler);
  return () => handlers.get(eventName).delete(handler);
}
