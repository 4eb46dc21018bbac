// One test session: the test user, a private X display, a private session bus, the user's
// runtime folder, and the apps and services started in it. A test file starts one session
// and resets the user's home before every test, so each test begins as a first run.
import fs from 'node:fs';
import path from 'node:path';
import { AppProcess } from './app.mjs';
import { startBus } from './bus.mjs';
import { startDisplay } from './display.mjs';
import { NotificationService } from './notifications.mjs';
import { killTree, run, runDir } from './procs.mjs';
import { encodeDataFile, settingsEntries } from './store.mjs';
import { ensureUser, mkdirOwned, requireRoot, resetHome, writeOwned } from './user.mjs';

export async function startSession({ binary = process.env.VELTO_E2E_APP, userName } = {}) {
  requireRoot();
  if (!binary) throw new Error('no app binary: set VELTO_E2E_APP (tests/e2e/run does) to the velto-desktop to test');
  const user = await ensureUser(userName);
  const probe = await run('runuser', ['-u', user.name, '--', 'test', '-x', binary]);
  if (probe.code !== 0) {
    throw new Error(`${binary} is not executable by ${user.name}: copy it to a folder the user can read (tests/e2e/run does)`);
  }
  const dir = fs.mkdtempSync(path.join(runDir(), 'session-'));
  fs.chmodSync(dir, 0o755);
  const session = new Session(user, dir, binary);
  try {
    session.display = await startDisplay(path.join(dir, 'x11'), user);
    session.bus = await startBus(path.join(dir, 'bus'), user);
  } catch (error) {
    await session.stop();
    throw error;
  }
  return session;
}

export class Session {
  constructor(user, dir, binary) {
    this.user = user;
    this.dir = dir;
    this.binary = binary;
    this.logsDir = path.join(dir, 'logs');
    this.runtimeDir = path.join(dir, 'runtime');
    fs.mkdirSync(this.logsDir, { recursive: true });
    this.apps = [];
    this.services = [];
    this.display = null;
    this.bus = null;
    // Last resort when the test process is ended abruptly: nothing of ours outlives it.
    this.onExit = () => this.killAllNow();
    process.once('exit', this.onExit);
  }

  get home() {
    return this.user.home;
  }

  /** ~/velto of the test user. */
  get dataDir() {
    return path.join(this.user.home, 'velto');
  }

  /** ~/velto/.velto, the settings store. */
  get storeDir() {
    return path.join(this.dataDir, '.velto');
  }

  /** A first-run state: an empty home folder and an empty runtime folder. */
  reset() {
    resetHome(this.user);
    fs.rmSync(this.runtimeDir, { recursive: true, force: true });
    mkdirOwned(this.user, this.runtimeDir, 0o700);
  }

  /** Writes ~/velto/.velto/0.dat holding the given settings, one committed entry each. */
  seedSettings(settings) {
    mkdirOwned(this.user, this.dataDir, 0o755);
    mkdirOwned(this.user, this.storeDir, 0o755);
    const file = path.join(this.storeDir, '0.dat');
    writeOwned(this.user, file, encodeDataFile(settingsEntries(settings)));
    return file;
  }

  async launch(options = {}) {
    const app = await AppProcess.launch(this, options).catch((error) => {
      throw new Error(`cannot launch ${options.binary ?? this.binary}: ${error.message}`);
    });
    this.apps.push(app);
    return app;
  }

  /** A notification service on this session's bus (stopped with the test). */
  async startNotificationService(options = {}) {
    const service = new NotificationService({ logFile: path.join(this.logsDir, 'notifications.jsonl'), ...options });
    await service.start(this.bus.address);
    this.services.push(service);
    return service;
  }

  /** Ends every app and service the current test started. */
  async endTest() {
    for (const app of this.apps) await app.kill();
    for (const service of this.services) await service.stop().catch(() => {});
    this.services = [];
  }

  /** What every app launched since index `from` printed. */
  outputs(from = 0) {
    return this.apps
      .slice(from)
      .map((app) => app.output())
      .join('\n');
  }

  killAllNow() {
    for (const app of this.apps) if (app.child && app.running) killTree(app.child.pid);
    if (this.bus?.child) killTree(this.bus.child.pid);
    if (this.display?.child) killTree(this.display.child.pid);
  }

  async stop() {
    await this.endTest();
    await this.bus?.stop();
    await this.display?.stop();
    process.off('exit', this.onExit);
  }
}
