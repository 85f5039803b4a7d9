// The page's side of the bridge. The shell injects this at document start into
// the top frame of velmora://app/ only; the two placeholders are filled in
// with the bound method names and this run's message token.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.velmora;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = __VELMORA_TOKEN__;
  const methods = __VELMORA_METHODS__;
  let nextId = 1;

  const call = (method, args) => {
    const id = nextId++;
    let message;
    try {
      message = JSON.stringify({ id, method, args });
    } catch (e) {
      return Promise.reject(new Error(`${method}: arguments cannot be sent: ${e.message}`));
    }
    return post({ token, message }).then(
      (text) => {
        const reply = JSON.parse(text);
        if (reply.id !== id) throw new Error(`${method}: reply does not match the call`);
        if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw new Error(reply.error);
        return reply.result === undefined ? null : reply.result;
      },
      (e) => {
        throw new Error(e && e.message ? e.message : String(e));
      },
    );
  };

  const App = {};
  for (const name of methods) {
    App[name] = (...args) => call(name, args);
  }

  const listeners = new Map();
  const events = {
    on(name, listener) {
      if (typeof listener !== 'function') return () => {};
      let list = listeners.get(name);
      if (!list) {
        list = [];
        listeners.set(name, list);
      }
      list.push(listener);
      return () => {
        const current = listeners.get(name);
        if (!current) return;
        const at = current.indexOf(listener);
        if (at >= 0) current.splice(at, 1);
      };
    },
    off(name) {
      listeners.delete(name);
    },
  };

  // Every listener runs even when one throws; the first failure is passed on
  // so that the shell can log it.
  const emit = (name, args) => {
    const list = listeners.get(name);
    if (!list) return;
    let failure = null;
    for (const listener of list.slice()) {
      try {
        listener(...(Array.isArray(args) ? args : []));
      } catch (e) {
        if (failure === null) failure = e;
      }
    }
    if (failure !== null) throw failure;
  };

  window.velmora = Object.freeze({
    App: Object.freeze(App),
    events: Object.freeze(events),
    __emit: emit,
  });
})();
