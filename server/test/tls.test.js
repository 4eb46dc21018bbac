import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { X509Certificate, createHash } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import tls from 'node:tls';
import { startServer } from './helpers.js';

let server;
const seen = [];
before(async () => {
  server = await startServer();
  // What the server learnt about each client: a certificate is only sent when asked for.
  server.server.httpsServer.on('secureConnection', (socket) => {
    seen.push({
      port: socket.remotePort,
      cert: socket.getPeerCertificate(),
      authorized: socket.authorized,
      protocol: socket.getProtocol(),
    });
  });
});
after(() => server?.stop());

const file = (name) => fs.readFileSync(path.join(server.certDir, name));
const sha256 = (data) => createHash('sha256').update(data).digest('hex');

function connect(options) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect(
      { host: '127.0.0.1', port: server.port, servername: 'localhost', ca: server.ca, minVersion: 'TLSv1.3', ...options },
      () => resolve(socket),
    );
    socket.on('error', reject);
  });
}

// POST /auth/login over an HTTPS agent that may present the relay's client certificate.
function signIn(clientCert) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      {
        host: '127.0.0.1',
        port: server.port,
        servername: 'localhost',
        method: 'POST',
        path: '/auth/login',
        ca: server.ca,
        ...(clientCert ? { cert: file('client.crt'), key: file('client.key') } : {}),
        agent: false,
        headers: { 'Content-Type': 'application/json' },
      },
      (res) => {
        res.resume();
        res.on('end', () => resolve({ status: res.statusCode, port: req.socket.localPort }));
      },
    );
    req.on('error', reject);
    req.end(JSON.stringify({ username: 'nobody', password: 'nothing at all' }));
  });
}

test('the server presents the certificate whose pins the development catalogue holds, over TLS 1.3', async () => {
  const socket = await connect({});
  const peer = socket.getPeerX509Certificate();
  assert.equal(socket.getProtocol(), 'TLSv1.3');
  socket.end();
  const catalogue = file('servers.dev.yaml').toString();
  assert.equal(/fingerprint: ([0-9a-f]{64})/.exec(catalogue)[1], sha256(peer.raw));
  assert.equal(/public_key: ([0-9a-f]{64})/.exec(catalogue)[1], sha256(peer.publicKey.export({ type: 'spki', format: 'der' })));
  assert.equal(peer.publicKey.asymmetricKeyDetails.namedCurve, 'prime256v1');
  assert.ok(peer.checkHost('localhost'));
  assert.ok(peer.checkIP('127.0.0.1'));
});

test('a client certificate is requested but not required', async () => {
  const first = await signIn(true);
  assert.equal(first.status, 401, 'with the relay certificate the request is served');
  const second = await signIn(false);
  assert.equal(second.status, 401, 'without one it is served as well');
  const withCert = seen.find((entry) => entry.port === first.port);
  const without = seen.find((entry) => entry.port === second.port);
  assert.match(withCert.cert.subject?.CN ?? '', /velto relay/);
  assert.equal(withCert.authorized, true, 'the relay certificate chains to the development CA');
  assert.deepEqual(without.cert, {});
  assert.equal(without.authorized, false);
});

// Runs without blocking this process, which serves the other end.
function openssl(args) {
  return new Promise((resolve) => {
    const child = spawn('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

test('openssl s_client sees the certificate request naming the CA, and completes with or without a certificate', async () => {
  const common = [
    's_client',
    '-connect',
    `127.0.0.1:${server.port}`,
    '-servername',
    'localhost',
    '-CAfile',
    path.join(server.certDir, 'ca.pem'),
  ];
  for (const extra of [[], ['-cert', path.join(server.certDir, 'client.crt'), '-key', path.join(server.certDir, 'client.key')]]) {
    const result = await openssl([...common, ...extra]);
    assert.match(result.stdout, /Verify return code: 0 \(ok\)/, result.stderr);
    assert.match(result.stdout, /Acceptable client certificate CA names\n.*velto development CA/);
    assert.match(result.stdout, /Peer signature type: ECDSA/);
  }
});
