// Launches the real app as the test user inside a session (display, bus, runtime folder),
// with its web view's remote-debugging port open, and attaches puppeteer-core to the page
// served from velto://app/. Everything the app prints is kept per launch for failure reports.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import puppeteer from 'puppeteer-core';
import { fatal, isAlive, killTree, processTree, signal, sleep, waitFor, waitForExit } from './procs.mjs';
import { innerPid, spawnAsUser, userEnv } from './user.mjs';

export const UI_ORIGIN = 'velto://app/';
const MEDIA_FLAGS = '--use-fake-ui-for-media-stream --use-fake-device-for-media-stream';

/** A TCP port that was free a moment ago (the app binds it right after). */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

let launches = 0;

export class AppProcess {
  /**
   * Starts the app. Options: `name` (for logs), `env` (extra or overriding variables),
   * `debugPort` (false: no remote debugging, as for a second launch that must hand over),
   * `binary` (another program on the same web engine, such as a benchmark's reference).
   */
  static async launch(session, { name, env = {}, debugPort = true, binary = session.binary } = {}) {
    const app = new AppProcess(session, name ?? `app-${++launches}`);
    app.binary = binary;
    await app.start({ env, debugPort });
    return app;
  }

  constructor(session, name) {
    this.session = session;
    this.name = name;
    this.stdout = '';
    this.stderr = '';
    this.pageLog = [];
    this.browser = null;
    this.page = null;
    this.exit = null;
  }

  async start({ env, debugPort }) {
    const { session } = this;
    this.port = debugPort ? await freePort() : null;
    const variables = userEnv(session.user, {
      ...session.display.env,
      ...session.bus.env,
      XDG_RUNTIME_DIR: session.runtimeDir,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_CHROMIUM_FLAGS: MEDIA_FLAGS,
      ...(this.port ? { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${this.port}` } : {}),
      ...env,
    });
    const logBase = path.join(session.logsDir, this.name);
    this.logFiles = { stdout: `${logBase}.stdout`, stderr: `${logBase}.stderr` };
    const outFile = fs.openSync(this.logFiles.stdout, 'w');
    const errFile = fs.openSync(this.logFiles.stderr, 'w');
    this.startedAt = performance.now();
    const child = spawnAsUser(session.user, this.binary, [], { env: variables, cwd: session.user.home });
    this.child = child;
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      this.stdout += chunk;
      fs.writeSync(outFile, chunk);
    });
    child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
      fs.writeSync(errFile, chunk);
    });
    // 'exit' is the app's own end (runuser waits for it alone); 'close' comes when every
    // holder of the output pipes, web engine helpers included, has gone.
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, sig) => {
        this.exit = { code, signal: sig };
        resolve(this.exit);
      });
    });
    this.closed = new Promise((resolve) => {
      child.once('close', () => {
        fs.closeSync(outFile);
        fs.closeSync(errFile);
        resolve();
      });
    });
    this.pid = await innerPid(child);
  }

  get running() {
    return this.exit === null;
  }

  /** Waits until the web view's debugging endpoint answers; fails at once if the app ends. */
  async waitForDebugger({ timeout = 30000, interval = 50 } = {}) {
    if (!this.port) throw new Error(`${this.name} was started without a debugging port`);
    const url = `http://127.0.0.1:${this.port}/json/version`;
    return waitFor(
      async () => {
        if (!this.running) throw fatal(`${this.name} exited (${JSON.stringify(this.exit)}) before its debugging port opened`);
        const response = await fetch(url, { signal: AbortSignal.timeout(2000) });
        return response.ok ? response.json() : null;
      },
      { timeout, interval, describe: () => `the debugging port ${this.port} of ${this.name}` },
    );
  }

  /** Attaches puppeteer-core and returns the page served from velto://app/ (or `urlPrefix`). */
  async connect({ timeout = 30000, interval, urlPrefix = UI_ORIGIN } = {}) {
    await this.waitForDebugger({ timeout, interval });
    this.browser = await puppeteer.connect({
      browserURL: `http://127.0.0.1:${this.port}`,
      defaultViewport: null, // the window's own size; an emulated viewport would change the page
      protocolTimeout: 30000,
    });
    const target = await this.browser.waitForTarget((t) => t.type() === 'page' && t.url().startsWith(urlPrefix), { timeout });
    this.page = await target.page();
    // What the page logs from now on goes into failure reports.
    this.page.on('console', (message) => this.pageLog.push(`console.${message.type()}: ${message.text()}`));
    this.page.on('pageerror', (error) => this.pageLog.push(`page error: ${error.message}`));
    return this.page;
  }

  /** Waits until `text` shows in the app's standard output. */
  async waitForStdout(text, timeout = 10000) {
    await waitFor(
      () => {
        if (this.stdout.includes(text)) return true;
        if (!this.running) throw fatal(`${this.name} exited before printing ${JSON.stringify(text)}`);
        return false;
      },
      { timeout, describe: () => `${JSON.stringify(text)} in the standard output of ${this.name}` },
    );
  }

  async disconnect() {
    const browser = this.browser;
    this.browser = null;
    this.page = null;
    if (browser) await browser.disconnect().catch(() => {});
  }

  /** The app and its web engine processes (the app's pid first). */
  processes() {
    return this.running && isAlive(this.pid) ? processTree(this.pid) : [];
  }

  /**
   * Sends SIGTERM (the session's termination request) and waits for the exit status. Web
   * engine processes that outlive the app are killed and listed in `strays`.
   */
  async terminate(timeout = 15000) {
    await this.disconnect();
    if (!this.running) return this.exit;
    const tree = processTree(this.pid);
    signal(this.pid, 'SIGTERM');
    const exit = await Promise.race([this.exited, sleep(timeout).then(() => null)]);
    if (!exit) {
      await this.kill();
      throw new Error(`${this.name} did not exit within ${timeout} ms of SIGTERM`);
    }
    await this.reapStrays(tree);
    return exit;
  }

  /** Waits for the app to end by itself; null when it is still running after `timeout`. */
  async waitForExit(timeout) {
    const tree = this.running ? processTree(this.pid) : [];
    const exit = await Promise.race([this.exited, sleep(timeout).then(() => null)]);
    if (exit) await this.reapStrays(tree);
    return exit;
  }

  async reapStrays(tree) {
    await Promise.race([this.closed, sleep(3000)]);
    const left = () => tree.filter((pid) => pid !== this.pid && isAlive(pid));
    await waitFor(() => left().length === 0, { timeout: 3000 }).catch(() => {});
    this.strays = left();
    for (const pid of this.strays) signal(pid, 'SIGKILL');
  }

  /** Ends the app and every process under it at once. */
  async kill() {
    await this.disconnect();
    if (!this.child || !this.running) return;
    killTree(this.child.pid);
    await waitForExit(this.child, 5000);
  }

  /** A readable dump of what the app printed, for failure reports. */
  output() {
    const exit = this.exit ? `exited ${JSON.stringify(this.exit)}` : 'still running';
    return [
      `----- ${this.name} (pid ${this.pid}, ${exit}) stdout -----`,
      this.stdout.trimEnd(),
      `----- ${this.name} stderr -----`,
      this.stderr.trimEnd(),
      ...(this.pageLog.length ? [`----- ${this.name} page console (since the driver attached) -----`, ...this.pageLog] : []),
      `----- end of ${this.name} -----`,
    ].join('\n');
  }
}
