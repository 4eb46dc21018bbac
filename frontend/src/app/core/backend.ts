/**
 * Calls a bound backend method. The bridge is read at call time, so a page without it (or a method
 * the backend does not offer) gives a rejected promise with a readable text instead of a TypeError.
 */
export function callBackend<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  const fn = typeof window === 'undefined' ? undefined : window.velto?.App?.[method];
  if (typeof fn !== 'function') {
    return Promise.reject(`The backend method ${method} is not available`);
  }
  try {
    return Promise.resolve(fn(...args) as T | Promise<T>);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Sends a page event to the backend; silently nothing outside the desktop window. */
export function emitBackendEvent(name: string, ...data: unknown[]): void {
  const events = typeof window === 'undefined' ? undefined : window.velto?.events;
  if (events && typeof events.emit === 'function') {
    events.emit(name, ...data);
  }
}

/** Subscribes to a backend event for the life of the page; false when the bridge is missing. */
export function onBackendEvent(name: string, handler: (...data: any[]) => void): boolean {
  const events = typeof window === 'undefined' ? undefined : window.velto?.events;
  if (!events || typeof events.on !== 'function') {
    return false;
  }
  events.on(name, handler);
  return true;
}
