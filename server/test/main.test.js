import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { loadConfig, ConfigError } from '../src/config.js';
import { serverRoot, tempDir, makeCerts, request, keysFor, claimsOf } from './helpers.js';

// Starts `node src/main.js` and resolves once it listens, with its port and output so far.
function launch(args, env = {}) {
  const child = spawn(process.execPath, ['src/main.js', ...args], {
    cwd: serverRoot,
    env: { ...process.env, VELTO_PORT: '', VELTO_JWT_SECRET: '', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => (out.stdout += chunk));
  child.stderr.on('data', (chunk) => (out.stderr += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const listening = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line: ${out.stdout} ${out.stderr}`)), 15_000);
    child.stdout.on('data', () => {
      const port = /listening on https:\/\/127\.0\.0\.1:(\d+)/.exec(out.stdout)?.[1];
      if (port) {
        clearTimeout(timer);
        resolve(Number(port));
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(Object.assign(new Error(`exited with ${code}`), { code }));
    });
  });
  listening.catch(() => {}); // a run that is meant to fail need not be awaited for its port
  return { child, out, exited, listening };
}

test('npm start runs the server from flags and environment, keeps its secret, logs no secret and stops on SIGTERM', async () => {
  const certDir = tempDir('certs');
  makeCerts(certDir);
  const dataDir = tempDir('data');
  const ca = fs.readFileSync(path.join(certDir, 'ca.pem'));
  const env = { VELTO_PORT: '1', VELTO_TOKEN_TTL: '90s', VELTO_ALLOWED_ORIGINS: 'http://a.test, http://b.test:8080' };
  // The --port flag wins over VELTO_PORT.
  const first = launch(['--port', '0', '--cert-dir', certDir, `--data-dir=${dataDir}`], env);
  const port = await first.listening;

  const secretFile = path.join(dataDir, 'jwt.secret');
  assert.equal(fs.statSync(secretFile).mode & 0o777, 0o600);
  const secret = fs.readFileSync(secretFile, 'utf8');
  assert.ok(secret.trim().length >= 64);

  const keys = keysFor(0);
  const password = 'a password that must not be logged';
  const reg = await request({
    port,
    ca,
    path: '/registration',
    body: { username: 'ivan', password, pub_key: keys.pubKey, ecdsaPubKey: keys.ecdsaPubKey },
  });
  assert.equal(reg.status, 201);
  const login = await request({
    port,
    ca,
    path: '/auth/login',
    body: { username: 'ivan', password },
    headers: { Origin: 'http://b.test:8080' },
  });
  assert.equal(login.headers['access-control-allow-origin'], 'http://b.test:8080');
  const token = login.json.data.token;
  const claims = claimsOf(token);
  assert.equal(claims.exp - claims.iat, 90);
  await request({ port, ca, path: `/api/auth/download/size?jwt=${token}`, body: { filename: 'x' } });

  first.child.kill('SIGTERM');
  assert.equal(await first.exited, 0);
  const log = first.out.stdout + first.out.stderr;
  assert.match(log, /\[http\] POST \/api\/auth\/download\/size 404/);
  for (const secretText of [password, token, token.split('.')[2], secret.trim(), keys.pubKey.split('\n')[1]]) {
    assert.ok(!log.includes(secretText), 'the log holds no password, token, secret or key');
  }

  // A restart keeps the secret, so the token issued before still works.
  const second = launch(['--port', '0', '--cert-dir', certDir, '--data-dir', dataDir]);
  const port2 = await second.listening;
  assert.equal(fs.readFileSync(secretFile, 'utf8'), secret);
  const sized = await request({ port: port2, ca, path: `/api/auth/download/size?jwt=${token}`, body: { filename: 'x' } });
  assert.equal(sized.json.err_code, 'FILE_NOT_FOUND', 'the token is accepted; only the file is missing');
  second.child.kill('SIGINT');
  assert.equal(await second.exited, 0);
});

test('start-up failures end the process with a clear message', async () => {
  const dataDir = tempDir('data');
  const cases = [
    [['--port', 'abc'], {}, 2, /not a port number/],
    [['--bogus'], {}, 2, /unknown option: --bogus/],
    [['--port'], {}, 2, /value missing/],
    [['--upload-limit', '25 potatoes'], {}, 2, /not a size/],
    [['--allowed-origin', 'localhost:8888/path'], {}, 2, /not an origin/],
    [['--port', '0', '--cert-dir', tempDir('empty'), '--data-dir', dataDir], {}, 1, /server\.pem not found; make development certificates/],
    [['--port', '0', '--data-dir', dataDir], { VELTO_JWT_SECRET: 'short', VELTO_CERT_DIR: tempDir('empty') }, 1, /at least 32 characters/],
  ];
  for (const [args, env, code, message] of cases) {
    const run = launch(args, env);
    await assert.rejects(run.listening);
    assert.equal(await run.exited, code, args.join(' '));
    assert.match(run.out.stderr, message);
  }
  const help = launch(['--help']);
  assert.equal(await help.exited, 0);
  assert.match(help.out.stdout, /VELTO_UPLOAD_LIMIT/);
});

test('configuration values: defaults, units and precedence', () => {
  const defaults = loadConfig([], {});
  assert.equal(defaults.port, 8443);
  assert.equal(defaults.host, '127.0.0.1');
  assert.equal(defaults.uploadLimit, 25 * 1024 * 1024);
  assert.equal(defaults.tokenTtl, 24 * 3600);
  assert.deepEqual(defaults.allowedOrigins, ['*']);
  assert.equal(defaults.certDir, path.join(serverRoot, 'certs'));
  assert.equal(defaults.dataDir, path.join(serverRoot, 'data'));
  assert.equal(defaults.jwtSecret, '');
  assert.equal(defaults.torPort, null, 'no plain HTTP listener unless asked for');

  const cases = [
    [['--upload-limit', '1000'], 'uploadLimit', 1000],
    [['--upload-limit', '3k'], 'uploadLimit', 3072],
    [['--upload-limit', '2MiB'], 'uploadLimit', 2 * 1024 * 1024],
    [['--upload-limit', '1g'], 'uploadLimit', 1024 ** 3],
    [['--token-ttl', '600'], 'tokenTtl', 600],
    [['--token-ttl', '15m'], 'tokenTtl', 900],
    [['--token-ttl', '7d'], 'tokenTtl', 7 * 86400],
    [['--allowed-origin', '*'], 'allowedOrigins', ['*']],
    [['--allowed-origin', 'http://localhost:8888/,https://x.test'], 'allowedOrigins', ['http://localhost:8888', 'https://x.test']],
    [['--port', '0'], 'port', 0],
    [['--tor-port', '9080'], 'torPort', 9080],
    [['--host', '::1'], 'host', '::1'],
  ];
  for (const [argv, key, value] of cases) assert.deepEqual(loadConfig(argv, {})[key], value, argv.join(' '));

  assert.equal(loadConfig([], { VELTO_PORT: '9000' }).port, 9000);
  assert.equal(loadConfig(['--port', '9001'], { VELTO_PORT: '9000' }).port, 9001);
  assert.equal(loadConfig([], { VELTO_PORT: '' }).port, 8443, 'an empty variable counts as unset');
  assert.equal(loadConfig([], { VELTO_JWT_SECRET: 's'.repeat(40) }).jwtSecret, 's'.repeat(40));
  assert.deepEqual(loadConfig(['--help'], {}), { help: true });

  for (const argv of [
    ['--port', '65536'],
    ['--token-ttl', '0'],
    ['--token-ttl', '1w'],
    ['--upload-limit', '0'],
    ['--host', ' '],
  ]) {
    assert.throws(() => loadConfig(argv, {}), ConfigError, argv.join(' '));
  }
});
