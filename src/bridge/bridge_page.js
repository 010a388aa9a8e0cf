// Published into every page, packaged or not, before the page's own scripts
// run. It only carries calls: whether a call may run is decided on the native
// side, from the request's Origin header, which no page script can set.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'orvanta')) return;

  const facilities = __ORVANTA_FACILITIES__;
  const endpoint = 'orvanta://ipc/';

  // Names this document's event mailbox. Not a secret: the native side ties
  // the mailbox to the calling web view and checks the origin of every call.
  const randomBytes = new Uint8Array(16);
  crypto.getRandomValues(randomBytes);
  const pageId = Array.from(randomBytes, (b) => b.toString(16).padStart(2, '0')).join('');

  class OrvantaError extends Error {
    constructor(kind, message) {
      super(message);
      this.name = 'OrvantaError';
      this.kind = kind;
    }
  }

  async function post(path, args, what) {
    let response;
    try {
      // A plain-text body keeps this a simple request: no preflight.
      response = await fetch(endpoint + path, {
        method: 'POST',
        body: JSON.stringify({ page: pageId, args: args === undefined ? {} : args }),
        cache: 'no-store',
        credentials: 'omit',
      });
    } catch (e) {
      // The web view refuses pages from elsewhere any contact with the scheme.
      throw new OrvantaError('refused', `${what} is not allowed: this page cannot reach the application`);
    }
    let answer;
    try {
      answer = await response.json();
    } catch (e) {
      throw new OrvantaError('failed', `${what}: the application sent an unreadable answer`);
    }
    if (response.ok) return answer.result;
    throw new OrvantaError(answer.kind || 'failed', answer.message || `${what} failed`);
  }

  const invoke = (facility, operation, args) => post(`${facility}/${operation}`, args, `${facility}.${operation}`);

  // Event handlers of this document, by listener id. One request at a time
  // waits on the native side for deliveries while any handler is registered.
  const handlers = new Map();
  let collecting = false;
  async function collectEvents() {
    if (collecting) return;
    collecting = true;
    try {
      while (handlers.size > 0) {
        let deliveries;
        try {
          deliveries = await post('__events/wait', {}, 'event.listen');
        } catch (e) {
          break;
        }
        for (const delivery of deliveries || []) {
          const entry = handlers.get(delivery.id);
          if (!entry) continue;
          try {
            entry.handler({ event: delivery.event, id: delivery.id, payload: delivery.payload });
          } catch (e) {
            setTimeout(() => { throw e; });
          }
        }
      }
    } finally {
      collecting = false;
    }
  }

  const api = {};
  for (const [facility, operations] of Object.entries(facilities)) {
    const group = {};
    for (const operation of operations) group[operation] = (args) => invoke(facility, operation, args);
    api[facility] = group;
  }
  api.event = Object.assign(api.event || {}, {
    async listen(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('event.listen needs a handler function');
      const id = await invoke('event', 'listen', { event });
      handlers.set(id, { event, handler });
      collectEvents();
      return () => api.event.unlisten(event, id);
    },
    unlisten(event, id) {
      handlers.delete(id);
      return invoke('event', 'unlisten', { event, id });
    },
    emit: (event, payload) => invoke('event', 'emit', { event, payload }),
    emitTo: (target, event, payload) => invoke('event', 'emitTo', { target, event, payload }),
  });
  for (const group of Object.values(api)) Object.freeze(group);
  api.invoke = invoke;
  api.Error = OrvantaError;
  Object.defineProperty(window, 'orvanta', { value: Object.freeze(api), enumerable: true });
})();
