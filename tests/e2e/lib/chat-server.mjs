// The reference chat server (server/) for scenarios that need one: started on the port the
// development catalogue pins, with a data folder of its own in the run directory.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { killTree, runDir, waitFor } from './procs.mjs';
import { mkdirOwned, writeOwned } from './user.mjs';

export const serverDir = path.resolve(import.meta.dirname, '../../../server');
export const devCertDir = path.join(serverDir, 'certs');
export const RELAY = 'http://localhost:8080';
export const SERVER_HOST = 'https://localhost:8443';
export const { io } = createRequire(path.join(serverDir, 'package.json'))('socket.io-client');

/** Starts the server; `certDir` other than the development one makes the relay's pin check fail. */
export async function startServer({ certDir = devCertDir } = {}) {
  const dataDir = fs.mkdtempSync(path.join(runDir(), 'server-'));
  const child = spawn(process.execPath, ['src/main.js', '--port', '8443', '--data-dir', dataDir, '--cert-dir', certDir], {
    cwd: serverDir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  await waitFor(() => output.includes('listening on') || child.exitCode !== null, {
    timeout: 15000,
    describe: () => 'the reference server listening',
  });
  assert.equal(child.exitCode, null, `the reference server runs:\n${output}`);
  return { child, output: () => output, stop: () => killTree(child.pid) };
}

/**
 * Server certificates that the development CA signed for a key of their own: a chain the relay
 * trusts, for a server that the catalogue's pins reject.
 */
export function makeForeignCerts() {
  const dir = fs.mkdtempSync(path.join(runDir(), 'foreign-certs-'));
  for (const name of ['ca.pem', 'ca.key']) {
    fs.copyFileSync(path.join(devCertDir, name), path.join(dir, name));
    fs.chmodSync(path.join(dir, name), 0o600);
  }
  const script = path.join(serverDir, 'scripts/make-dev-certs.sh');
  const result = spawnSync('bash', [script, dir], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  return dir;
}

// The relay's client identity is an installation setting: owner-only files in ~/velto/relay.
export function installClientIdentity(session) {
  mkdirOwned(session.user, session.dataDir, 0o755);
  const dir = path.join(session.dataDir, 'relay');
  mkdirOwned(session.user, dir, 0o700);
  for (const name of ['client.crt', 'client.key']) {
    writeOwned(session.user, path.join(dir, name), fs.readFileSync(path.join(devCertDir, name)), 0o600);
  }
}

/**
 * Runs fn with the reference server up and the session's user holding the relay's client
 * identity; the server stops however fn ends. `certDir` names other server certificates.
 */
export async function withChatServer(session, fn, { certDir } = {}) {
  const server = await startServer({ certDir });
  try {
    installClientIdentity(session);
    return await fn();
  } finally {
    await server.stop();
  }
}

export async function relayJson(pathName, body) {
  const answer = await fetch(`${RELAY}${pathName}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: answer.status, body: await answer.json() };
}

/** A user made in Node: keys from Node's crypto, registered and signed in through the relay. */
export async function scriptedUser(username) {
  const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const ecdh = crypto.generateKeyPairSync('ec', { namedCurve: 'P-521' });
  const password = `pw-${crypto.randomBytes(8).toString('hex')}`;
  const pubKey = rsa.publicKey.export({ type: 'pkcs1', format: 'pem' });
  const ecdsaPubKey = ecdh.publicKey.export({ type: 'spki', format: 'pem' });
  const registered = await relayJson('/registration', { username, password, pub_key: pubKey, server: SERVER_HOST, ecdsaPubKey });
  assert.ok(registered.status < 300, JSON.stringify(registered));
  const signedIn = await relayJson('/auth/login', { username, password, pub_key: pubKey, server: SERVER_HOST });
  assert.equal(signedIn.status, 200, JSON.stringify(signedIn));
  const token = signedIn.body.data.token;
  const claims = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
  return { username, password, pubKey, ecdsaPubKey, rsa, ecdh, token, userID: claims.sub };
}

/** Connects a user's realtime client through the relay. */
export async function connectSocket(token, options = {}) {
  const socket = io(RELAY, {
    path: '/socket.io',
    query: { jwt: token },
    transports: ['polling', 'websocket'],
    reconnection: false,
    ...options,
  });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });
  return socket;
}
