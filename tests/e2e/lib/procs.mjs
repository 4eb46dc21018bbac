// Process bookkeeping for the harness: every long-lived process it starts is written to the
// run directory's pid list, so the run script's exit trap can end whatever a crashed or
// timed-out test process left behind. Processes are always ended by their own id.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

let ownRunDir = null;

/** The directory shared by one run of the harness (set by tests/e2e/run); made on demand otherwise. */
export function runDir() {
  const given = process.env.VELTO_E2E_RUNDIR;
  if (given) return given;
  if (!ownRunDir) {
    ownRunDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velto-e2e-'));
    fs.chmodSync(ownRunDir, 0o755);
    process.env.VELTO_E2E_RUNDIR = ownRunDir;
    // Without tests/e2e/run nobody else removes it (VELTO_E2E_KEEP=1 keeps its logs).
    process.once('exit', () => {
      if (process.env.VELTO_E2E_KEEP !== '1') fs.rmSync(ownRunDir, { recursive: true, force: true });
    });
  }
  return ownRunDir;
}

/** Field 22 of /proc/<pid>/stat: tells a process apart from a later one that reuses its id. */
export function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  } catch {
    return null;
  }
}

function state(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
  } catch {
    return null;
  }
}

/** True while the process exists and is not a zombie waiting to be reaped. */
export function isAlive(pid) {
  const s = state(pid);
  return s !== null && s !== 'Z' && s !== 'X';
}

export function track(pid) {
  const started = startTime(pid);
  if (started) fs.appendFileSync(path.join(runDir(), 'pids'), `${pid} ${started}\n`);
}

/** Direct children of a process, from /proc. */
export function childrenOf(pid) {
  const found = new Set();
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      for (const child of text.split(/\s+/).filter(Boolean)) found.add(Number(child));
    }
  } catch {
    // The process is gone.
  }
  return [...found];
}

/** The process and all of its descendants, parents first. */
export function processTree(pid) {
  const tree = [];
  const queue = [pid];
  while (queue.length) {
    const next = queue.shift();
    if (tree.includes(next)) continue;
    tree.push(next);
    queue.push(...childrenOf(next));
  }
  return tree.filter(isAlive);
}

export function signal(pid, name) {
  try {
    process.kill(pid, name);
    return true;
  } catch {
    return false;
  }
}

/** Kills a process and everything below it; the tree is taken first so no child is re-parented away. */
export function killTree(pid) {
  const tree = processTree(pid);
  for (const member of tree) signal(member, 'SIGKILL');
  return tree;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** An error that stops waitFor() at once instead of being retried. */
export function fatal(message) {
  const error = new Error(message);
  error.fatal = true;
  return error;
}

/** Polls `probe` until it returns a truthy value; throws `describe()` on timeout. */
export async function waitFor(probe, { timeout = 10000, interval = 50, describe = () => 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      if (error?.fatal) throw error;
      lastError = error;
    }
    if (Date.now() > deadline) {
      const why = lastError ? ` (last error: ${lastError.message ?? lastError})` : '';
      throw new Error(`timed out after ${timeout} ms waiting for ${describe()}${why}`);
    }
    await sleep(interval);
  }
}

/** Resolves with {code, signal} once the child exits, or null after `timeout` ms. */
export function waitForExit(child, timeout) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.off('exit', onExit);
      resolve(null);
    }, timeout);
    function onExit(code, sig) {
      clearTimeout(timer);
      resolve({ code, signal: sig });
    }
    child.once('exit', onExit);
  });
}

/** Runs a short command to completion; resolves with {code, stdout, stderr}. */
export function run(command, args, { env, timeout = 15000, input } = {}) {
  return new Promise((resolve, reject) => {
    const stdin = input === undefined ? 'ignore' : 'pipe';
    const child = spawn(command, args, { env: env ?? process.env, stdio: [stdin, 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      killTree(child.pid);
      reject(new Error(`${command} ${args.join(' ')} did not finish within ${timeout} ms`));
    }, timeout);
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(new Error(`cannot run ${command}: ${error.message}`));
    });
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
    if (child.stdin) {
      child.stdin.on('error', () => {}); // a command that exits without reading its input
      child.stdin.end(input);
    }
  });
}

/** Like run(), but a non-zero status is an error carrying the command's output. */
export async function runChecked(command, args, options) {
  const result = await run(command, args, options);
  if (result.code !== 0) {
    throw new Error(`${command} ${args.join(' ')} exited with ${result.code}: ${result.stderr || result.stdout}`);
  }
  return result;
}
