// The page side of the bridge, injected before any page script runs. It offers
// window.velto.App.<Method>(...args) (a promise each), window.velto.events and
// window.velto.shell. Calls and emissions made before the channel is up are queued.
(function () {
  'use strict';
  if (window.velto) return;

  const METHODS = /*@METHODS@*/ [];
  const ENVIRONMENT = /*@ENVIRONMENT@*/ {};

  let backend = null;
  const waiting = [];
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function withBackend(fn) {
    if (backend) fn(backend);
    else waiting.push(fn);
  }

  function dispatch(name, args) {
    const callbacks = listeners.get(name);
    if (!callbacks) return;
    for (const callback of Array.from(callbacks)) {
      try {
        callback(...args);
      } catch (error) {
        console.error('velto event handler for ' + name + ' failed', error);
      }
    }
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      setTimeout(connect, 2);
      return;
    }
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const object = channel.objects.velto;
      object.settled.connect((id, resolved, payload) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (resolved) call.resolve(payload === '' ? undefined : JSON.parse(payload));
        else call.reject(payload);
      });
      object.eventEmitted.connect((name, data) => dispatch(name, JSON.parse(data)));
      backend = object;
      waiting.splice(0).forEach((fn) => fn(object));
    });
  }

  const App = {};
  for (const name of METHODS) {
    App[name] = (...args) =>
      new Promise((resolve, reject) => {
        let text;
        try {
          text = JSON.stringify(args);
        } catch (error) {
          reject(String(error));
          return;
        }
        const id = nextId++;
        pending.set(id, { resolve, reject });
        withBackend((object) => object.call(id, name, text));
      });
  }

  const events = {
    on(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => {
        const callbacks = listeners.get(name);
        if (callbacks) callbacks.delete(callback);
      };
    },
    off(name) {
      listeners.delete(name);
    },
    emit(name, ...data) {
      const text = JSON.stringify(data);
      withBackend((object) => object.emitEvent(String(name), text));
    },
  };

  const shell = {
    environment() {
      return Promise.resolve(Object.assign({}, ENVIRONMENT));
    },
    openURL(url) {
      withBackend((object) => object.openURL(String(url)));
    },
  };

  Object.defineProperty(window, 'velto', {
    value: Object.freeze({
      App: Object.freeze(App),
      events: Object.freeze(events),
      shell: Object.freeze(shell),
    }),
    writable: false,
    configurable: false,
  });
  connect();
})();
