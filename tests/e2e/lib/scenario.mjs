// The shape of an end-to-end test file: one session for the file, a first-run state for every
// test, and the output of every app the test launched attached to its failure.
import { after, before, test } from 'node:test';
import { startSession } from './session.mjs';

export const DEFAULT_TIMEOUT = 180000;

function withAppOutput(error, text) {
  if (!text) return error;
  const note = `\n\n===== output of the app(s) this test launched =====\n${text}`;
  if (error instanceof Error) {
    error.message += note;
    if (typeof error.stack === 'string') error.stack += note;
    return error;
  }
  return new Error(String(error) + note);
}

/**
 * Declares the session hooks of a test file and returns `scenario(name, fn, options)`,
 * which runs `fn(session)` from a reset home folder and cleans up after it.
 */
export function e2eSession(sessionOptions = {}) {
  let session = null;
  before(async () => {
    session = await startSession(sessionOptions);
  });
  after(async () => {
    await session?.stop();
  });
  return function scenario(name, fn, { timeout = DEFAULT_TIMEOUT } = {}) {
    return test(name, { timeout }, async (t) => {
      if (!session) throw new Error('the test session did not start');
      session.reset();
      const first = session.apps.length;
      try {
        await fn(session, t);
      } catch (error) {
        throw withAppOutput(error, session.outputs(first));
      } finally {
        await session.endTest();
      }
    });
  };
}
