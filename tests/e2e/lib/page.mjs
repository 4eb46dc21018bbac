import assert from 'node:assert/strict';
import crypto from 'node:crypto';

// Helpers that act through the page's side of the bridge: window.velto.App.<Method>(...)
// (a promise each), window.velto.events and window.velto.shell.

/**
 * Calls a bound method from the page. Resolves with {resolved: true, value, isUndefined}
 * or {resolved: false, error, errorType}; never throws for a rejection, so tests can assert
 * on both outcomes alike.
 */
export function callApp(page, method, ...args) {
  return page.evaluate(
    async (name, list) => {
      const fn = window.velto.App[name];
      if (typeof fn !== 'function') return { resolved: false, error: `no bound method ${name}`, errorType: 'missing' };
      try {
        const value = await fn(...list);
        return { resolved: true, value, isUndefined: value === undefined };
      } catch (error) {
        return { resolved: false, error: typeof error === 'string' ? error : String(error), errorType: typeof error };
      }
    },
    method,
    args,
  );
}

/** Calls a bound method that must succeed, and gives its value. */
export async function callAppResolved(page, method, ...args) {
  const outcome = await callApp(page, method, ...args);
  assert.ok(outcome.resolved, `${method} resolves: ${outcome.error}`);
  return outcome.value;
}

/** The arguments of the next emission of `name` to the page, as JSON text (member order kept). */
export async function nextEventJson(page, name, timeout = 10000) {
  return page.evaluate(
    (eventName, ms) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          stop();
          reject(new Error(`no "${eventName}" event within ${ms} ms`));
        }, ms);
        const stop = window.velto.events.on(eventName, (...args) => {
          clearTimeout(timer);
          stop();
          resolve(JSON.stringify(args));
        });
      }),
    name,
    timeout,
  );
}

/** Like nextEventJson, parsed: the list of the event's data values. */
export async function nextEvent(page, name, timeout) {
  return JSON.parse(await nextEventJson(page, name, timeout));
}

// Runs in the page. Keeps every emission of the named events with its arrival time
// (performance.now()) and the time of the window's load event, in window.__veltoE2E.
function recorder(names) {
  if (window.__veltoE2E) return;
  const state = { loadAt: null, events: [] };
  window.__veltoE2E = state;
  window.addEventListener('load', () => {
    state.loadAt = performance.now();
  });
  const attach = () => {
    // The bridge is injected at document creation too; its order against this script is
    // not ours to rely on.
    if (!window.velto || !window.velto.events) {
      setTimeout(attach, 1);
      return;
    }
    for (const name of names) {
      window.velto.events.on(name, (...args) => {
        state.events.push({ name, at: performance.now(), json: JSON.stringify(args) });
      });
    }
  };
  attach();
}

/**
 * Records the named events from the start of every later document of the page; reload the
 * page (page.reload()) to begin. Read with readRecording().
 */
export async function recordEventsFromNextLoad(page, names) {
  await page.evaluateOnNewDocument(recorder, names);
}

/** Records the named events on the current document from now on. */
export async function recordEventsNow(page, names) {
  await page.evaluate(recorder, names);
}

/** {loadAt, events: [{name, at, args}]} of the current document. */
export async function readRecording(page) {
  const state = await page.evaluate(() => window.__veltoE2E ?? null);
  if (!state) throw new Error('no event recorder in this document');
  return { loadAt: state.loadAt, events: state.events.map((e) => ({ name: e.name, at: e.at, args: JSON.parse(e.json) })) };
}

/**
 * Turns the lock screen on with a fresh random password (hashed by the app, saved as the
 * settings dialog saves it) and signs the session in, since only a signed-in session locks.
 * Gives the password and its hash.
 */
export async function enableLockScreen(page) {
  const password = `lock-${crypto.randomBytes(6).toString('hex')}`;
  const hash = await callAppResolved(page, 'BcryptPwd', password);
  await callAppResolved(
    page,
    'SaveSettingValue',
    'LockScreenConfig',
    JSON.stringify({ Enabled: true, LockAfterInactivity: false, InactivityPeriod: 10, LockOnBackground: false, Password: hash }),
  );
  await callAppResolved(page, 'SetIsAuthenticated');
  return { password, hash };
}

export function shellEnvironment(page) {
  return page.evaluate(() => window.velto.shell.environment());
}

/**
 * Waits until an element matching `selector` is drawn (a box of some size, not hidden by style),
 * or with `{hidden: true}` until none is. puppeteer's own visibility test calls a DOM method this
 * web view does not have yet, so it never succeeds here.
 */
export async function waitForShown(page, selector, { timeout = 10000, hidden = false } = {}) {
  await page.waitForFunction(
    (css, wantHidden) => {
      // A component's host element is often an inline box around block content: it counts as
      // shown when it or anything inside it is drawn.
      const drawn = (element) => {
        const box = element.getBoundingClientRect();
        return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== 'hidden';
      };
      const shown = [...document.querySelectorAll(css)].some((element) => drawn(element) || [...element.querySelectorAll('*')].some(drawn));
      return wantHidden ? !shown : shown;
    },
    { timeout, polling: 100 },
    selector,
    hidden,
  );
}
