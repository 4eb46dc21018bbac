// A private X display (Xvfb) guarded by an MIT cookie, and the few window operations the
// tests need (find a window by title, read its geometry and size hints, focus it, press keys).
// There is no window manager: geometry is what the app asked for, and focus is set directly.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { killTree, run, runChecked, signal, track, waitForExit } from './procs.mjs';

const FIRST_DISPLAY = 90;
const LAST_DISPLAY = 299;

function displayLooksTaken(n) {
  return fs.existsSync(`/tmp/.X${n}-lock`) || fs.existsSync(`/tmp/.X11-unix/X${n}`);
}

async function tryStart(n, authFile, logFile) {
  const log = fs.openSync(logFile, 'a');
  // -displayfd: Xvfb writes the display number to fd 3 once it accepts connections.
  const child = spawn(
    'Xvfb',
    [`:${n}`, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-auth', authFile, '-noreset', '-displayfd', '3'],
    { stdio: ['ignore', log, log, 'pipe'] },
  );
  fs.closeSync(log);
  if (child.pid) track(child.pid);
  const ready = new Promise((resolve) => {
    let text = '';
    const timer = setTimeout(() => resolve(false), 15000);
    const settle = (ok) => {
      clearTimeout(timer);
      resolve(ok);
    };
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) settle(true);
    });
    child.once('exit', () => settle(false));
  });
  const ok = await ready;
  child.stdio[3].destroy();
  if (ok) return child;
  killTree(child.pid);
  return null;
}

/**
 * Starts Xvfb on the first free display from :90 on. The cookie file is readable by the
 * test user's group so the app can use it; root's tools use it as well.
 */
export async function startDisplay(dir, user) {
  fs.mkdirSync(dir, { recursive: true });
  const authFile = path.join(dir, 'xauthority');
  const logFile = path.join(dir, 'xvfb.log');
  const cookie = crypto.randomBytes(16).toString('hex');
  for (let n = FIRST_DISPLAY; n <= LAST_DISPLAY; n++) {
    if (displayLooksTaken(n)) continue;
    fs.rmSync(authFile, { force: true });
    await runChecked('xauth', ['-q', '-f', authFile, 'add', `:${n}`, '.', cookie]);
    fs.chownSync(authFile, 0, user.gid);
    fs.chmodSync(authFile, 0o640);
    const child = await tryStart(n, authFile, logFile);
    if (!child) continue; // lost a race for this display to another process
    return new Display(`:${n}`, authFile, child, logFile);
  }
  throw new Error(`no free X display between :${FIRST_DISPLAY} and :${LAST_DISPLAY} (see ${logFile})`);
}

export class Display {
  constructor(name, authFile, child, logFile) {
    this.name = name;
    this.authFile = authFile;
    this.child = child;
    this.logFile = logFile;
  }

  /** Variables a client of this display needs. */
  get env() {
    return { DISPLAY: this.name, XAUTHORITY: this.authFile };
  }

  async stop() {
    if (!this.child) return;
    signal(this.child.pid, 'SIGTERM');
    if (!(await waitForExit(this.child, 5000))) killTree(this.child.pid);
    this.child = null;
  }

  tool(command, args, options = {}) {
    return run(command, args, { ...options, env: { ...process.env, ...this.env } });
  }

  /** Ids of the mapped windows whose title matches the regular expression `title`. */
  async findWindows(title) {
    const { code, stdout } = await this.tool('xdotool', ['search', '--onlyvisible', '--name', title]);
    if (code !== 0) return [];
    return stdout.split(/\s+/).filter(Boolean).map(Number);
  }

  /** {x, y, width, height, mapState} of a window, from xwininfo. */
  async geometry(id) {
    const { code, stdout, stderr } = await this.tool('xwininfo', ['-id', String(id)]);
    if (code !== 0) throw new Error(`xwininfo -id ${id}: ${stderr}`);
    const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(stdout)?.[1]);
    return {
      x: number('Absolute upper-left X'),
      y: number('Absolute upper-left Y'),
      width: number('Width'),
      height: number('Height'),
      mapState: /Map State:\s+(\S+)/.exec(stdout)?.[1],
    };
  }

  /** The window's minimum and maximum size hints ({min: [w, h], max: [w, h]}), from xprop. */
  async sizeHints(id) {
    const { code, stdout, stderr } = await this.tool('xprop', ['-id', String(id), 'WM_NORMAL_HINTS']);
    if (code !== 0) throw new Error(`xprop -id ${id}: ${stderr}`);
    const pair = (label) => {
      const m = new RegExp(`program specified ${label} size: (\\d+) by (\\d+)`).exec(stdout);
      return m ? [Number(m[1]), Number(m[2])] : null;
    };
    return { min: pair('minimum'), max: pair('maximum') };
  }

  async windowName(id) {
    const { stdout } = await this.tool('xdotool', ['getwindowname', String(id)]);
    return stdout.replace(/\n$/, '');
  }

  /** Gives the window the keyboard focus and types the keys (xdotool names, e.g. "ctrl+q"). */
  async pressKeys(id, ...keys) {
    await runChecked('xdotool', ['windowfocus', '--sync', String(id)], { env: { ...process.env, ...this.env } });
    await runChecked('xdotool', ['key', '--clearmodifiers', ...keys], { env: { ...process.env, ...this.env } });
  }
}
