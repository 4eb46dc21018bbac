// What the page receives with "velto:onload": the member lists (in order) and the
// configuration defaults, for comparisons that include member order.
import assert from 'node:assert/strict';

export const RECORD_MEMBERS = ['config', 'appVersion', 'PublicKeyString', 'PublicKeyChecksum', 'ECDHPubKeyString', 'servers'];
export const SERVER_MEMBERS = ['Host', 'Alias', 'Tor', 'Default'];
export const APP_VERSION = '0.10.2-alpha.1';

/** The configuration defaults; `serverHost` is the catalogue's default entry's host. */
export function defaultConfig({ home, serverHost }) {
  return {
    ServerHost: serverHost,
    BaseSaveDir: `${home}/velto`,
    RunInBackgroundOnClose: false,
    CheckForUpdates: false,
    StartAtLogin: false,
    LogoutOnShutdown: false,
    Language: 'en',
    BackgroundImage: 'assets/bg2.jpg',
    BackgroundImageBlurPx: '5',
    BackgroundTextColor: 'white',
    TorIsEnabled: false,
    TorSocksUrl: '127.0.0.1:9050',
    FileSharing: {
      AutoDownload: false,
      AutoplayVideos: false,
      RemoveFileFromServerAfterDownload: false,
      CleanupDownloadedFilesOnClose: false,
      FileTTL: 10,
    },
    LockScreenConfig: {
      Enabled: false,
      LockAfterInactivity: false,
      InactivityPeriod: 10,
      LockOnBackground: false,
      Password: '',
    },
    WebrtcConfig: { UseRelayOnly: true },
  };
}

/** Deep equality that also requires every object's members in the same order. */
export function assertSameInOrder(actual, expected, where = 'value') {
  if (expected !== null && typeof expected === 'object' && !Array.isArray(expected)) {
    assert.ok(actual !== null && typeof actual === 'object' && !Array.isArray(actual), `${where} is not an object`);
    assert.deepEqual(Object.keys(actual), Object.keys(expected), `members of ${where}, in order`);
    for (const key of Object.keys(expected)) assertSameInOrder(actual[key], expected[key], `${where}.${key}`);
  } else if (Array.isArray(expected)) {
    assert.ok(Array.isArray(actual), `${where} is not an array`);
    assert.equal(actual.length, expected.length, `length of ${where}`);
    expected.forEach((item, i) => assertSameInOrder(actual[i], item, `${where}[${i}]`));
  } else {
    assert.equal(actual, expected, where);
  }
}

/** Checks the record's shape and returns the catalogue's default host. */
export function checkRecordShape(record) {
  assert.deepEqual(Object.keys(record), RECORD_MEMBERS, 'members of the record, in order');
  assert.equal(record.appVersion, APP_VERSION);
  assert.ok(Array.isArray(record.servers) && record.servers.length > 0, 'the record lists the server catalogue');
  for (const [i, server] of record.servers.entries()) {
    assert.deepEqual(Object.keys(server), SERVER_MEMBERS, `members of servers[${i}], in order`);
    assert.equal(typeof server.Host, 'string');
    assert.equal(typeof server.Alias, 'string');
    assert.equal(typeof server.Tor, 'boolean');
    assert.equal(typeof server.Default, 'boolean');
  }
  const defaults = record.servers.filter((server) => server.Default);
  assert.equal(defaults.length, 1, 'exactly one catalogue entry is the default');
  return defaults[0].Host;
}
