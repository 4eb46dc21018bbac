import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { X509Certificate, createHash, createPrivateKey } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { certScript, tempDir } from './helpers.js';

const FILES = ['ca.key', 'ca.pem', 'client.crt', 'client.key', 'server.key', 'server.pem', 'servers.dev.yaml'];

function run(dir, args = [], env = {}) {
  const result = spawnSync(certScript, [...args, dir], { encoding: 'utf8', env: { ...process.env, ...env } });
  assert.equal(result.status, 0, result.stderr);
  return result;
}

const read = (dir, name) => fs.readFileSync(path.join(dir, name));
const snapshot = (dir) => Object.fromEntries(FILES.map((name) => [name, read(dir, name).toString('base64')]));
const sha256 = (data) => createHash('sha256').update(data).digest('hex');

// The catalogue text expected for a server certificate, with both pins computed here by Node
// from the certificate, independently of the script's openssl pipelines.
function expectedCatalogue(serverPem, port, onionHost) {
  const cert = new X509Certificate(serverPem);
  const spki = cert.publicKey.export({ type: 'spki', format: 'der' });
  return [
    '# Development server catalogue, made by server/scripts/make-dev-certs.sh from server.pem.',
    'servers:',
    `  - host: https://localhost:${port}`,
    '    alias: Local reference server',
    '    tor: false',
    '    default: true',
    '    server_name: localhost',
    `    fingerprint: ${sha256(cert.raw)}`,
    `    public_key: ${sha256(spki)}`,
    `  - host: ${onionHost}`,
    '    alias: Local reference server over TOR',
    '    tor: true',
    '    default: false',
    '    server_name: ""',
    '    fingerprint: ""',
    '    public_key: ""',
    '',
  ].join('\n');
}

function onionHostOf(catalogue) {
  const host = /host: (http:\/\/[a-z2-7]{56}\.onion)\n/.exec(catalogue)?.[1];
  assert.ok(host, 'the second entry has an onion-style http host');
  return host;
}

test('makes a CA, a server and a client certificate, all ECDSA P-256, and the catalogue with the right pins', () => {
  const dir = tempDir('mkcerts');
  run(dir);
  for (const name of FILES) assert.ok(fs.existsSync(path.join(dir, name)), name);
  for (const key of ['ca.key', 'server.key', 'client.key']) {
    assert.equal(fs.statSync(path.join(dir, key)).mode & 0o777, 0o600, `${key} is readable by its owner only`);
  }

  const ca = new X509Certificate(read(dir, 'ca.pem'));
  assert.equal(ca.ca, true);
  for (const [name, keyName, usage] of [
    ['server.pem', 'server.key', '1.3.6.1.5.5.7.3.1'],
    ['client.crt', 'client.key', '1.3.6.1.5.5.7.3.2'],
  ]) {
    const cert = new X509Certificate(read(dir, name));
    assert.equal(cert.publicKey.asymmetricKeyType, 'ec', name);
    assert.equal(cert.publicKey.asymmetricKeyDetails.namedCurve, 'prime256v1', name);
    assert.ok(cert.checkIssued(ca) && cert.verify(ca.publicKey), `${name} is signed by the CA`);
    assert.equal(cert.ca, false);
    assert.ok(cert.keyUsage.includes(usage), `${name} extended key usage`);
    const days = (Date.parse(cert.validTo) - Date.parse(cert.validFrom)) / 86_400_000;
    assert.ok(days >= 364 && days <= 366, `${name} is valid for about a year (${days} days)`);
    const keyText = read(dir, keyName).toString();
    assert.match(keyText, /^-----BEGIN PRIVATE KEY-----\n/, `${keyName} is PKCS #8 PEM`);
    assert.ok(cert.checkPrivateKey(createPrivateKey(keyText)), `${keyName} belongs to ${name}`);
  }
  const server = new X509Certificate(read(dir, 'server.pem'));
  assert.deepEqual(server.subjectAltName.split(', ').sort(), ['DNS:localhost', 'IP Address:127.0.0.1']);
  assert.equal(read(dir, 'client.key').toString().trimEnd().length, 240);

  const catalogue = read(dir, 'servers.dev.yaml').toString();
  assert.equal(catalogue, expectedCatalogue(read(dir, 'server.pem'), 8443, onionHostOf(catalogue)));
});

test('running again keeps every file; the port changes the catalogue only; a missing or ending certificate is re-issued', () => {
  const dir = tempDir('mkcerts');
  run(dir);
  const first = snapshot(dir);
  const again = run(dir);
  assert.deepEqual(snapshot(dir), first);
  assert.equal(again.stdout, '', 'nothing is made the second time');

  run(dir, ['--port', '9443']);
  const ported = snapshot(dir);
  for (const name of FILES.filter((n) => n !== 'servers.dev.yaml')) assert.equal(ported[name], first[name], name);
  const catalogue = read(dir, 'servers.dev.yaml').toString();
  assert.equal(catalogue, expectedCatalogue(read(dir, 'server.pem'), 9443, onionHostOf(catalogue)));
  run(dir, [], { VELTO_PORT: '7000' });
  assert.match(read(dir, 'servers.dev.yaml').toString(), /host: https:\/\/localhost:7000\n/);

  // A server certificate that ends today is re-issued for the same key: the public key pin
  // stays, the certificate pin follows the new certificate.
  const csr = spawnSync('openssl', ['req', '-new', '-key', 'server.key', '-subj', '/CN=localhost'], { cwd: dir });
  const ending = spawnSync('openssl', ['x509', '-req', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-days', '0', '-out', 'server.pem'], {
    cwd: dir,
    input: csr.stdout,
  });
  assert.equal(ending.status, 0, ending.stderr?.toString());
  const beforeKeyPin = /public_key: ([0-9a-f]{64})/.exec(catalogue)[1];
  run(dir);
  const renewed = new X509Certificate(read(dir, 'server.pem'));
  assert.ok(Date.parse(renewed.validTo) > Date.now() + 300 * 86_400_000);
  const after = read(dir, 'servers.dev.yaml').toString();
  assert.equal(after, expectedCatalogue(read(dir, 'server.pem'), 8443, onionHostOf(after)));
  assert.equal(/public_key: ([0-9a-f]{64})/.exec(after)[1], beforeKeyPin);
  assert.equal(read(dir, 'server.key').toString('base64'), first['server.key']);

  // A lost server key means a new key and certificate; the CA stays.
  fs.rmSync(path.join(dir, 'server.key'));
  run(dir);
  assert.notEqual(read(dir, 'server.key').toString('base64'), first['server.key']);
  assert.equal(read(dir, 'ca.pem').toString('base64'), first['ca.pem']);
  assert.ok(new X509Certificate(read(dir, 'server.pem')).verify(new X509Certificate(read(dir, 'ca.pem')).publicKey));
});

test('refuses a bad port', () => {
  const dir = tempDir('mkcerts');
  for (const port of ['0', 'abc', '70000']) {
    const result = spawnSync(certScript, ['--port', port, dir], { encoding: 'utf8' });
    assert.notEqual(result.status, 0, port);
    assert.match(result.stderr, /bad port/);
  }
  assert.deepEqual(fs.readdirSync(dir), []);
});
