import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { openDatabase } from './db.js';
import { createAccounts } from './accounts.js';
import { loadSecret, createTokens } from './tokens.js';
import { createFileStore } from './files.js';
import { createApp } from './http.js';
import { createRealtime } from './realtime.js';
import { log } from './log.js';

const SWEEP_INTERVAL_MS = 30_000;
const MESSAGE_KEEP_MS = 30 * 24 * 3600 * 1000;

function readCerts(certDir) {
  const file = (name) => path.join(certDir, name);
  for (const name of ['server.pem', 'server.key']) {
    if (!fs.existsSync(file(name))) {
      throw new Error(`${file(name)} not found; make development certificates with scripts/make-dev-certs.sh ${certDir}`);
    }
  }
  return {
    cert: fs.readFileSync(file('server.pem')),
    key: fs.readFileSync(file('server.key')),
    // Named in the certificate request as the accepted issuer of client certificates.
    ca: fs.existsSync(file('ca.pem')) ? fs.readFileSync(file('ca.pem')) : undefined,
  };
}

// Builds the whole server from a configuration (see config.js); `now` may be replaced to move
// the clock in tests. Nothing listens until start().
export function createServer(config, { now = Date.now } = {}) {
  fs.mkdirSync(config.dataDir, { recursive: true, mode: 0o700 });
  const secret = loadSecret(config);
  const tls = readCerts(config.certDir);
  const db = openDatabase(path.join(config.dataDir, 'velto.sqlite'));
  const tokens = createTokens({ secret, lifetimeSeconds: config.tokenTtl, now });
  const store = createFileStore({ dataDir: config.dataDir, db, now });
  const accounts = createAccounts({ db, tokens, now });

  // A client certificate is asked for but not required: the app's relay presents one, other
  // clients may connect without.
  const httpsServer = https.createServer({
    ...tls,
    requestCert: true,
    rejectUnauthorized: false,
    minVersion: 'TLSv1.2',
  });
  let realtime;
  const notify = (userId, event, payload) => realtime.emitToUser(userId, event, payload);
  const app = createApp({
    accounts,
    tokens,
    db,
    store,
    allowedOrigins: config.allowedOrigins,
    uploadLimit: config.uploadLimit,
    notify,
  });
  httpsServer.on('request', app);
  realtime = createRealtime({ httpsServer, db, tokens, store, allowedOrigins: config.allowedOrigins, now });

  // An onion service reaches the server over plain HTTP (Tor itself authenticates and
  // encrypts it). This listener is only ever bound to the loopback address, where the local
  // Tor daemon forwards to it, and hands everything to the same handlers as the TLS one.
  let torServer = null;
  if (config.torPort !== null && config.torPort !== undefined) {
    torServer = http.createServer();
    torServer.on('request', (req, res) => httpsServer.emit('request', req, res));
    torServer.on('upgrade', (req, socket, head) => httpsServer.emit('upgrade', req, socket, head));
  }

  let sweeper;
  const sweep = () => {
    store.sweep();
    const dropped = db.deleteOldMessages(now() - MESSAGE_KEEP_MS);
    if (dropped > 0) log('realtime', `dropped ${dropped} kept message(s) older than 30 days`);
  };

  return {
    httpsServer,
    io: realtime.io,
    db,
    store,
    sweep,

    async start() {
      store.startupCleanup();
      await new Promise((resolve, reject) => {
        httpsServer.once('error', reject);
        httpsServer.listen(config.port, config.host, () => {
          httpsServer.off('error', reject);
          resolve();
        });
      });
      if (torServer) {
        await new Promise((resolve, reject) => {
          torServer.once('error', reject);
          torServer.listen(config.torPort, '127.0.0.1', () => {
            torServer.off('error', reject);
            resolve();
          });
        });
        this.torPort = torServer.address().port;
        log('server', `serving plain HTTP for the onion service on http://127.0.0.1:${this.torPort}`);
      }
      sweeper = setInterval(sweep, SWEEP_INTERVAL_MS);
      sweeper.unref();
      const { address, port } = httpsServer.address();
      log('server', `listening on https://${address.includes(':') ? `[${address}]` : address}:${port}`);
      return port;
    },

    async stop() {
      clearInterval(sweeper);
      if (torServer) {
        torServer.close();
        torServer.closeAllConnections();
      }
      await new Promise((resolve) => {
        realtime.io.close(() => resolve());
        httpsServer.closeAllConnections?.();
      });
      db.close();
      log('server', 'stopped');
    },
  };
}
