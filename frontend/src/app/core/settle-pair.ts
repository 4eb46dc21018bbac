/**
 * Awaits a promise as an [error, result] pair and never rejects, so a failed bridge call or
 * acknowledged emission is handled where it is made instead of escaping as an unhandled rejection.
 *
 * The fields of `extra` are copied onto an error object. The bridge rejects with plain error text,
 * which cannot carry fields and is returned unchanged. A rejection with an empty or falsy reason
 * becomes an Error, so that `if (error)` never takes a failure for a success.
 */
export async function settlePair<T>(promise: Promise<T>, extra?: Record<string, unknown>): Promise<[any, T | undefined]> {
  try {
    return [null, await promise];
  } catch (reason: unknown) {
    let error: unknown = reason;
    if (!error) {
      error = new Error('the call failed without a reason');
    }
    if (extra && (typeof error === 'object' || typeof error === 'function')) {
      try {
        Object.assign(error as object, extra);
      } catch {
        // A frozen error keeps its own fields; the caller still gets the error itself.
      }
    }
    return [error, undefined];
  }
}
