// The dedicated OS user the app runs as. The app takes its data folder from the user's passwd
// record, so a fresh state means a fresh home folder of this user.
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { childrenOf, fatal, run, track, waitFor } from './procs.mjs';

export const DEFAULT_USER = process.env.VELTO_E2E_USER || 'velto-e2e';

export function requireRoot() {
  if (process.getuid() !== 0) {
    throw new Error('the end-to-end harness must run as root: it creates and switches to a test user');
  }
}

async function lookup(name) {
  const { code, stdout } = await run('getent', ['passwd', name]);
  if (code !== 0) return null;
  const [login, , uid, gid, , home] = stdout.trim().split(':');
  return { name: login, uid: Number(uid), gid: Number(gid), home };
}

/** Creates the user when missing; returns {name, uid, gid, home} from its passwd record. */
export async function ensureUser(name = DEFAULT_USER) {
  requireRoot();
  let user = await lookup(name);
  if (!user) {
    const created = await run('useradd', ['--create-home', '--user-group', '--shell', '/usr/sbin/nologin', name]);
    // Another test process may have created it at the same moment.
    user = await lookup(name);
    if (!user) throw new Error(`cannot create the test user ${name}: ${created.stderr}`);
  }
  if (!user.home || user.home === '/' || !path.isAbsolute(user.home)) {
    throw new Error(`the test user ${name} has an unusable home folder "${user.home}"`);
  }
  return user;
}

/** Makes a folder (with parents) owned by the user. */
export function mkdirOwned(user, dir, mode = 0o700) {
  fs.mkdirSync(dir, { recursive: true });
  fs.chownSync(dir, user.uid, user.gid);
  fs.chmodSync(dir, mode);
}

/** Writes a file owned by the user. */
export function writeOwned(user, file, data, mode = 0o644) {
  fs.writeFileSync(file, data);
  fs.chownSync(file, user.uid, user.gid);
  fs.chmodSync(file, mode);
}

/** Empties the user's home folder: the next start of the app is a first run. */
export function resetHome(user) {
  fs.rmSync(user.home, { recursive: true, force: true });
  mkdirOwned(user, user.home, 0o700);
}

/** A clean environment for a process of the user; `extra` adds or overrides variables. */
export function userEnv(user, extra = {}) {
  return {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: user.home,
    USER: user.name,
    LOGNAME: user.name,
    SHELL: '/bin/sh',
    LANG: 'C.UTF-8',
    ...extra,
  };
}

/**
 * Starts `command` as the user through runuser with exactly the environment `env`.
 * runuser stays as the parent (it holds the PAM session) and, when signalled itself,
 * follows up with SIGKILL after two seconds; callers therefore signal the real process,
 * the one child of runuser, whose id innerPid() gives.
 */
export function spawnAsUser(user, command, args, { env, cwd = '/', stdio = ['ignore', 'pipe', 'pipe'] } = {}) {
  const envArgs = Object.entries(env ?? userEnv(user)).map(([k, v]) => `${k}=${v}`);
  const child = spawn('runuser', ['-u', user.name, '--', 'env', '-i', ...envArgs, command, ...args], {
    cwd,
    stdio,
  });
  if (child.pid) track(child.pid);
  return child;
}

/** The id of the process runuser started (runuser's only child), once it exists. */
export async function innerPid(child, timeout = 10000) {
  const pid = await waitFor(
    () => {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw fatal(`runuser ended with ${child.exitCode ?? child.signalCode} before its command started`);
      }
      return childrenOf(child.pid)[0];
    },
    { timeout, interval: 5, describe: () => `the process started by runuser (pid ${child.pid})` },
  );
  track(pid);
  return pid;
}
