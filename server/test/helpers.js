// Shared fixtures: certificates made by the real script, a real server on an ephemeral port,
// HTTPS and Socket.IO clients that trust the development CA, and users with real key pairs.
import { spawnSync } from 'node:child_process';
import { generateKeyPairSync, createHash } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { io as ioClient } from 'socket.io-client';
import { createServer } from '../src/server.js';
import { setQuiet } from '../src/log.js';

export const serverRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const certScript = path.join(serverRoot, 'scripts', 'make-dev-certs.sh');
export const ORIGIN = 'http://localhost:8888';

// Temporary folders live until the test file's process ends.
const tempDirs = [];
process.on('exit', () => {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `velto-${prefix}-`));
  tempDirs.push(dir);
  return dir;
}

export function makeCerts(dir, ...args) {
  const result = spawnSync(certScript, [...args, dir], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`make-dev-certs failed: ${result.stderr}`);
  return result;
}

// A clock that tests can move forward; it starts at the real time.
export function manualClock() {
  let offset = 0;
  const now = () => Date.now() + offset;
  now.advance = (ms) => {
    offset += ms;
  };
  return now;
}

// Starts the real server in this process. Returns { port, server, certDir, dataDir, stop, ... }.
export async function startServer(overrides = {}, { now = Date.now, certDir, dataDir } = {}) {
  setQuiet(true);
  certDir ??= tempDir('certs');
  if (!fs.existsSync(path.join(certDir, 'server.pem'))) makeCerts(certDir);
  dataDir ??= tempDir('data');
  const config = {
    port: 0,
    host: '127.0.0.1',
    torPort: null,
    certDir,
    dataDir,
    jwtSecret: '',
    jwtSecretFile: '',
    tokenTtl: 3600,
    allowedOrigins: [ORIGIN],
    uploadLimit: 25 * 1024 * 1024,
    ...overrides,
  };
  const server = createServer(config, { now });
  const port = await server.start();
  const ca = fs.readFileSync(path.join(certDir, 'ca.pem'));
  const sockets = new Set();
  return {
    port,
    server,
    config,
    certDir,
    dataDir,
    ca,
    now,
    secret: () => fs.readFileSync(path.join(dataDir, 'jwt.secret'), 'utf8').trim(),
    request: (options) => request({ port, ca, ...options }),
    socket: (token, options = {}) => {
      const socket = connectSocket({ port, ca, token, ...options });
      sockets.add(socket);
      return socket;
    },
    async stop() {
      for (const socket of sockets) socket.disconnect();
      await server.stop();
    },
  };
}

// One HTTPS request. body: an object (sent as JSON), a Buffer or a string.
// Resolves { status, headers, body: Buffer, json }.
export function request({ port, ca, method = 'POST', path: urlPath, body, headers = {}, servername = 'localhost', chunked = false }) {
  return new Promise((resolve, reject) => {
    let payload = body;
    const allHeaders = { ...headers };
    if (body !== undefined && !Buffer.isBuffer(body) && typeof body !== 'string') {
      payload = JSON.stringify(body);
      allHeaders['Content-Type'] ??= 'application/json';
    }
    if (payload !== undefined && !chunked) allHeaders['Content-Length'] = Buffer.byteLength(payload);
    const req = https.request(
      { host: '127.0.0.1', port, method, path: urlPath, headers: allHeaders, ca, servername, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => {
          const raw = Buffer.concat(chunks);
          let json;
          try {
            json = JSON.parse(raw.toString('utf8'));
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, body: raw, json });
        });
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// transports: ['polling'] for long polling only; the default polls first and then upgrades.
export function connectSocket({ port, ca, token, transports = ['polling', 'websocket'], origin, query, reconnection = false }) {
  return ioClient(`https://127.0.0.1:${port}`, {
    path: '/socket.io',
    query: query ?? { jwt: token },
    transports,
    ca,
    rejectUnauthorized: true,
    reconnection,
    reconnectionDelay: 100,
    forceNew: true,
    extraHeaders: origin ? { Origin: origin } : undefined,
  });
}

// Resolves once the socket is connected (and, when it may upgrade, has upgraded).
export function connected(socket) {
  return new Promise((resolve, reject) => {
    socket.once('connect_error', reject);
    socket.once('connect', () => {
      socket.off('connect_error', reject);
      const canUpgrade = (socket.io.opts.transports ?? ['polling', 'websocket']).includes('websocket');
      if (!canUpgrade || socket.io.engine.transport.name === 'websocket') return resolve(socket);
      socket.io.engine.once('upgrade', () => resolve(socket));
    });
  });
}

export function nextEvent(socket, event, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      socket.off(event, handler);
      reject(new Error(`no "${event}" within ${timeoutMs} ms`));
    }, timeoutMs);
    function handler(payload) {
      clearTimeout(timer);
      resolve(payload);
    }
    socket.once(event, handler);
  });
}

// Records every event a socket receives, in order.
export function recorder(socket) {
  const events = [];
  socket.onAny((event, ...args) => events.push({ event, payload: args[0] }));
  return events;
}

// Resolves true once fn() holds, polling; false after the time limit.
export async function eventually(fn, timeoutMs = 3000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await fn()) return true;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return false;
}

// Asserts that nothing arrives for `event` for a short while.
export async function silence(socket, event, ms = 300) {
  let got;
  const handler = (payload) => {
    got = payload;
  };
  socket.on(event, handler);
  await new Promise((resolve) => setTimeout(resolve, ms));
  socket.off(event, handler);
  return got;
}

// Key texts as the app writes them: RSA PKCS #1 "RSA PUBLIC KEY" and P-521 SPKI "PUBLIC KEY".
// RSA key generation is slow, so a small pool is made once and reused by the test files.
const keyPool = [];
export function keysFor(index) {
  while (keyPool.length <= index) {
    const rsa = generateKeyPairSync('rsa', { modulusLength: 2048 });
    const ec = generateKeyPairSync('ec', { namedCurve: 'P-521' });
    keyPool.push({
      pubKey: rsa.publicKey.export({ type: 'pkcs1', format: 'pem' }),
      ecdsaPubKey: ec.publicKey.export({ type: 'spki', format: 'pem' }),
    });
  }
  return keyPool[index];
}

export const sha512Hex = (text) => createHash('sha512').update(text).digest('hex');

export function claimsOf(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8'));
}

// Registers and signs in a user; returns { username, password, token, id, pubKey, ecdsaPubKey }.
let userCounter = 0;
export async function signUp(server, name, keyIndex = userCounter) {
  userCounter++;
  const keys = keysFor(keyIndex);
  const username = `${name}${process.pid % 1000}${userCounter}`;
  const password = `pw-${name}-0123456789`;
  const reg = await server.request({
    path: '/registration',
    body: { username, password, pub_key: keys.pubKey, ecdsaPubKey: keys.ecdsaPubKey, server: 'x' },
  });
  if (reg.status !== 201) throw new Error(`registration failed: ${reg.status} ${reg.body}`);
  const login = await server.request({ path: '/auth/login', body: { username, password, pub_key: null, server: 'x' } });
  if (login.status !== 200) throw new Error(`sign-in failed: ${login.status} ${login.body}`);
  const token = login.json.data.token;
  return { username, password, token, id: claimsOf(token).sub, ...keys };
}
