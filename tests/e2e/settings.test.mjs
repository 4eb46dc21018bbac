// Saving settings from the page: what reaches the store file (read back by an independent
// reader), what the page is told, and what the next start sees.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { callApp, nextEvent } from './lib/page.mjs';
import { waitFor } from './lib/procs.mjs';
import { e2eSession } from './lib/scenario.mjs';
import { parseDataFile, readStore, SEGMENT_SIZE, SETTINGS_BUCKET } from './lib/store.mjs';

const scenario = e2eSession();

function storeEntries(session) {
  const file = fs.readFileSync(path.join(session.storeDir, '0.dat'));
  assert.equal(file.length, SEGMENT_SIZE, '0.dat keeps its segment size');
  const { entries } = parseDataFile(file);
  for (const entry of entries) {
    assert.ok(!entry.truncated, `entry at ${entry.offset} is complete`);
    assert.ok(entry.crcOk, `entry at ${entry.offset} has a valid crc`);
  }
  return entries;
}

function assertOneSettingEntry(added, key, value, label) {
  assert.equal(added.length, 1, `${label}: exactly one entry added`);
  const [entry] = added;
  const now = Math.floor(Date.now() / 1000);
  assert.deepEqual(
    { bucket: entry.bucket, key: entry.key, value: entry.value, flag: entry.flag, status: entry.status, ds: entry.ds, ttl: entry.ttl },
    { bucket: SETTINGS_BUCKET, key, value, flag: 1, status: 1, ds: 2, ttl: 0 },
    `${label}: the entry`,
  );
  assert.equal(entry.size, 42 + SETTINGS_BUCKET.length + Buffer.byteLength(key) + Buffer.byteLength(value));
  assert.ok(Math.abs(entry.timestamp - now) <= 120, `${label}: timestamp ${entry.timestamp} is the time of the put`);
}

scenario('saves reach the store one entry each, refused calls store nothing, and a restart reads them back', async (session) => {
  const app = await session.launch({ name: 'first-start' });
  const page = await app.connect();
  const [first] = await nextEvent(page, 'velto:onload', 8000);
  // Signed out, the sign-in dialog saves its default server when the first onload reaches it;
  // nothing else writes on its own.
  let entries = await waitFor(() => storeEntries(session).length > 0 && storeEntries(session), {
    timeout: 8000,
    describe: () => "the sign-in dialog's default server saved",
  });
  assert.equal(entries.length, 1, 'a first run writes only the default server');
  assertOneSettingEntry(entries, 'ServerHost', first.config.ServerHost, 'the default server');

  // Accepted saves: each resolves with nothing and appends exactly its own entry.
  const accepted = [
    { call: ['SaveSettingValue', 'Language', 'it'], key: 'Language', stored: 'it' },
    { call: ['SaveSettingBoolValue', 'CheckForUpdates', true], key: 'CheckForUpdates', stored: '1' },
    { call: ['SaveSettingBoolValue', 'TorIsEnabled', false], key: 'TorIsEnabled', stored: '0' },
    { call: ['SaveSettingValue', 'BackgroundTextColor', 'Say "hi" \\ ünï'], key: 'BackgroundTextColor', stored: 'Say "hi" \\ ünï' },
  ];
  for (const { call, key, stored } of accepted) {
    const label = `${call[0]}(${JSON.stringify(call.slice(1)).slice(1, -1)})`;
    const result = await callApp(page, ...call);
    assert.deepEqual(result, { resolved: true, isUndefined: true }, `${label} resolves with nothing`);
    const after = storeEntries(session);
    assert.deepEqual(after.slice(0, entries.length), entries, `${label}: earlier entries untouched`);
    assertOneSettingEntry(after.slice(entries.length), key, stored, label);
    entries = after;
  }
  const read = await callApp(page, 'ReadSettingValue', 'Language');
  assert.deepEqual(read, { resolved: true, value: 'it', isUndefined: false });

  // Refused calls: each rejects with a text. The kind fault is the one case whose pair was
  // already written when the fault came.
  const refused = [
    { call: ['SaveSettingValue', 'Language'], why: 'one argument too few', stored: null },
    { call: ['SaveSettingBoolValue', 'StartAtLogin', '1'], why: 'a text where a flag belongs', stored: null },
    { call: ['SaveSettingValue', 'Language', 'pl', 'extra'], why: 'one argument too many', stored: null },
    { call: ['SaveSettingValue', 'StartAtLogin', '1'], why: 'a text for a flag key (kind fault)', stored: '1' },
  ];
  for (const { call, why, stored } of refused) {
    const result = await callApp(page, ...call);
    assert.equal(result.resolved, false, `${why}: the call is rejected`);
    assert.equal(result.errorType, 'string', `${why}: rejected with a plain string`);
    assert.ok(result.error.length > 0, `${why}: the rejection text is not empty`);
    const after = storeEntries(session);
    assert.deepEqual(after.slice(0, entries.length), entries, `${why}: earlier entries untouched`);
    if (stored === null) assert.equal(after.length, entries.length, `${why}: nothing stored`);
    else assertOneSettingEntry(after.slice(entries.length), call[1], stored, why);
    entries = after;
  }
  assert.ok(app.stdout.includes('Recovering from panic saveSettingValue:'), 'the kind fault is reported on stdout');

  // The live configuration took the accepted values and kept StartAtLogin as it was.
  const [live] = await nextEvent(page, 'velto:onload', 8000);
  assert.deepEqual(
    [live.config.Language, live.config.CheckForUpdates, live.config.TorIsEnabled, live.config.StartAtLogin],
    ['it', true, false, false],
  );
  assert.equal(live.config.BackgroundTextColor, 'Say "hi" \\ ünï');

  const exit = await app.terminate();
  assert.deepEqual(exit, { code: 0, signal: null }, 'SIGTERM ends the app through its shutdown, with status 0');
  assert.deepEqual(app.strays, [], 'no web engine process outlives the app');

  const restarted = await session.launch({ name: 'restart' });
  const restartedPage = await restarted.connect();
  const [record] = await nextEvent(restartedPage, 'velto:onload', 8000);
  assert.deepEqual(
    [record.config.Language, record.config.CheckForUpdates, record.config.TorIsEnabled, record.config.StartAtLogin],
    ['it', true, false, true],
    'the next start reads the stored texts (StartAtLogin from the kind fault\'s "1")',
  );
  const reopened = await waitFor(() => storeEntries(session).length > entries.length && storeEntries(session), {
    timeout: 8000,
    describe: () => "the sign-in dialog's default server saved again",
  });
  assert.deepEqual(reopened.slice(0, entries.length), entries, 'opening the store changes nothing in it');
  assertOneSettingEntry(reopened.slice(entries.length), 'ServerHost', record.config.ServerHost, 'the only write after the restart');
  const content = readStore(session.storeDir).get(SETTINGS_BUCKET);
  assert.deepEqual(Object.fromEntries(content), {
    ServerHost: record.config.ServerHost,
    Language: 'it',
    CheckForUpdates: '1',
    TorIsEnabled: '0',
    BackgroundTextColor: 'Say "hi" \\ ünï',
    StartAtLogin: '1',
  });
});
