// The app's life as the user sees it: first run, the window, the onload record and its
// heartbeat, a second launch, and quitting.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { APP_VERSION, assertSameInOrder, checkRecordShape, defaultConfig } from './lib/app-record.mjs';
import { callApp, nextEvent, readRecording, recordEventsFromNextLoad, recordEventsNow, shellEnvironment } from './lib/page.mjs';
import { sleep, waitFor } from './lib/procs.mjs';
import { e2eSession } from './lib/scenario.mjs';
import { parseDataFile, SEGMENT_SIZE } from './lib/store.mjs';

const scenario = e2eSession();

const MAIN_WINDOW = '^velto-desktop$';
const QUIT_DIALOG = '^Are you sure you want to quit\\?$';

async function mainWindow(session) {
  const [id, ...others] = await waitFor(() => session.display.findWindows(MAIN_WINDOW).then((ids) => ids.length && ids), {
    timeout: 15000,
    describe: () => 'a mapped window titled "velto-desktop"',
  });
  assert.deepEqual(others, [], 'one window titled "velto-desktop"');
  return id;
}

scenario('first run creates the data folders and an empty store, in a 1024x768 window on linux', async (session) => {
  const app = await session.launch();
  const page = await app.connect();
  const data = session.dataDir;

  await app.waitForStdout(`Creating ${data}/downloads directory`);
  for (const dir of [data, `${data}/keys`, `${data}/downloads`, session.storeDir]) {
    assert.ok(fs.statSync(dir).isDirectory(), `${dir} is a folder`);
  }
  // Announced in this order with no line end between them; ~/velto itself came with the store.
  assert.ok(
    app.stdout.includes(`Creating ${data}/keys directoryCreating ${data}/downloads directory`),
    `stdout announces keys then downloads:\n${app.stdout}`,
  );
  assert.ok(!app.stdout.includes(`Creating ${data} directory`), 'the data folder itself is not announced');
  assert.ok(!/Cannot create/.test(app.stdout), 'no folder failed');

  assert.deepEqual(fs.readdirSync(session.storeDir), ['0.dat'], 'the store folder holds only 0.dat');
  const storeFile = fs.readFileSync(path.join(session.storeDir, '0.dat'));
  assert.equal(storeFile.length, SEGMENT_SIZE);
  assert.deepEqual(parseDataFile(storeFile).entries, [], 'a first run writes no settings');
  assert.ok(
    storeFile.every((byte) => byte === 0),
    '0.dat is all zero bytes',
  );

  const environment = await shellEnvironment(page);
  assert.equal(environment.platform, 'linux');
  assert.equal(typeof environment.arch, 'string');
  assert.ok(environment.arch.length > 0, 'the environment names the architecture');

  const window = await mainWindow(session);
  const geometry = await session.display.geometry(window);
  assert.deepEqual([geometry.width, geometry.height, geometry.mapState], [1024, 768, 'IsViewable']);
  assert.deepEqual(await session.display.sizeHints(window), { min: [460, 600], max: [1200, 768] });

  // The first record of a first run: defaults, no keys yet.
  const [record] = await nextEvent(page, 'velto:onload', 8000);
  const serverHost = checkRecordShape(record);
  assertSameInOrder(record.config, defaultConfig({ home: session.home, serverHost }), 'config');
  assert.deepEqual([record.PublicKeyString, record.PublicKeyChecksum, record.ECDHPubKeyString], ['', '', '']);
});

scenario('a seeded store reaches the page in the first "velto:onload" after a load, and one heartbeat follows', async (session) => {
  session.seedSettings({
    Language: 'pl',
    StartAtLogin: '1',
    LockScreenConfig: '{"enabled":true,"InactivityPeriod":7}',
    BackgroundImageBlurPx: '',
  });
  const app = await session.launch();
  const page = await app.connect();
  await recordEventsFromNextLoad(page, ['velto:onload']);
  // Reload just after a beat of the first load's heartbeat, so that none of its beats is due
  // while the new document loads (one could otherwise reach the new document first).
  await nextEvent(page, 'velto:onload', 8000);
  await page.reload({ waitUntil: 'load' });
  // Watch the reloaded page for a little over seven seconds after its load event.
  const WINDOW_MS = 7300;
  await waitFor(
    () => page.evaluate((ms) => window.__veltoE2E?.loadAt != null && performance.now() > window.__veltoE2E.loadAt + ms, WINDOW_MS),
    { timeout: 20000, interval: 200, describe: () => 'seven seconds after the reload' },
  );
  const { loadAt, events } = await readRecording(page);
  assert.ok(events.length > 0, 'the page received "velto:onload" after the reload');

  const [first] = events;
  assert.equal(first.args.length, 1, 'the event carries one data value');
  const record = first.args[0];
  const serverHost = checkRecordShape(record);
  assert.equal(record.appVersion, APP_VERSION);
  const expected = {
    ...defaultConfig({ home: session.home, serverHost }),
    StartAtLogin: true,
    Language: 'pl',
    BackgroundImageBlurPx: '',
    // Members absent from a stored record are zero, not defaults; names match without case.
    LockScreenConfig: { Enabled: true, LockAfterInactivity: false, InactivityPeriod: 7, LockOnBackground: false, Password: '' },
  };
  assertSameInOrder(record.config, expected, 'config');
  assert.deepEqual([record.PublicKeyString, record.PublicKeyChecksum, record.ECDHPubKeyString], ['', '', '']);

  const firstDelay = first.at - loadAt;
  const inWindow = events.filter((e) => e.at - loadAt <= WINDOW_MS);
  const gaps = inWindow.slice(1).map((e, i) => Math.round(e.at - inWindow[i].at));
  console.log(`first "velto:onload" ${Math.round(firstDelay)} ms after load; later gaps ${JSON.stringify(gaps)} ms`);
  assert.ok(firstDelay >= 150 && firstDelay <= 2000, `first beat ${firstDelay} ms after the load event (about 250 expected)`);
  // One heartbeat: beats at about 0.25, 3.25 and 6.25 s. A second one left from the first
  // load would double that.
  const offsets = JSON.stringify(events.map((e) => Math.round(e.at - loadAt)));
  const pageLoads = app.stderr.split('\n').filter((line) => / domReady \{/.test(line)).length;
  assert.ok(
    inWindow.length >= 2 && inWindow.length <= 3,
    `${inWindow.length} beats in ${WINDOW_MS} ms after a reload, at ${offsets} ms after its load event; ${pageLoads} domReady lines logged in all`,
  );
  for (const gap of gaps) assert.ok(gap >= 2500 && gap <= 4500, `beats ${gap} ms apart (about 3000 expected)`);

  // The domReady line goes through the logger: a date and time prefix on standard error.
  assert.match(app.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d domReady \{"config":/m);
});

scenario('a second launch as the same user hands over and exits 0; the first keeps running', async (session) => {
  const first = await session.launch({ name: 'first' });
  const page = await first.connect();
  await nextEvent(page, 'velto:onload', 8000);

  const second = await session.launch({ name: 'second', debugPort: false });
  const exit = await second.waitForExit(15000);
  assert.deepEqual(exit, { code: 0, signal: null }, 'the second launch ends by itself with status 0');
  assert.ok(!second.stdout.includes('InitializeDb'), 'the second launch never opened the settings store');

  assert.ok(first.running, 'the first instance is still running');
  assert.equal((await shellEnvironment(page)).platform, 'linux');
  const read = await callApp(page, 'ReadSettingValue', 'Language');
  assert.equal(read.resolved, false, 'a key never saved cannot be read');
  assert.equal(read.errorType, 'string');
  await nextEvent(page, 'velto:onload', 5000);
  await mainWindow(session);
});

scenario('quitting asks first: "Cancel" keeps the app and still signs out with LogoutOnShutdown, "Yes" ends it', async (session) => {
  session.seedSettings({ LogoutOnShutdown: '1' });
  const app = await session.launch();
  const page = await app.connect();
  await nextEvent(page, 'velto:onload', 8000);
  await recordEventsNow(page, ['app:logout']);
  const window = await mainWindow(session);

  const askToQuit = async () => {
    await session.display.pressKeys(window, 'ctrl+q');
    const [dialog] = await waitFor(() => session.display.findWindows(QUIT_DIALOG).then((ids) => ids.length && ids), {
      timeout: 10000,
      describe: () => 'the quit confirmation dialog',
    });
    return dialog;
  };

  const dialog = await askToQuit();
  await session.display.pressKeys(dialog, 'Escape'); // the dialog's cancel button
  await waitFor(() => session.display.findWindows(QUIT_DIALOG).then((ids) => ids.length === 0), {
    timeout: 10000,
    describe: () => 'the quit dialog to close',
  });
  await waitFor(async () => (await readRecording(page)).events.length > 0, {
    timeout: 5000,
    describe: () => '"app:logout" on the page',
  });
  await sleep(500);
  assert.ok(app.running, 'the app keeps running after "Cancel"');
  const { events } = await readRecording(page);
  assert.deepEqual(
    events.map((e) => [e.name, e.args]),
    [['app:logout', []]],
    'one "app:logout" without data',
  );
  assert.equal((await shellEnvironment(page)).platform, 'linux', 'the page still answers');

  const again = await askToQuit();
  await app.disconnect();
  await session.display.pressKeys(again, 'Return'); // the default button, "Yes"
  const exit = await app.waitForExit(15000);
  assert.deepEqual(exit, { code: 0, signal: null }, 'the app ends with status 0 after "Yes"');
  assert.deepEqual(app.strays, [], 'no web engine process outlives the app');
});
