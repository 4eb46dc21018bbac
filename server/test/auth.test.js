import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import Database from 'better-sqlite3';
import jwt from 'jsonwebtoken';
import { startServer, keysFor, claimsOf, sha512Hex, ORIGIN } from './helpers.js';

let server;
before(async () => {
  server = await startServer({ tokenTtl: 7200 });
});
after(() => server?.stop());

const register = (body) => server.request({ path: '/registration', body });
const login = (body) => server.request({ path: '/auth/login', body });

test('registration stores the account with a salted hash, and sign-in answers a signed token', async () => {
  const keys = keysFor(0);
  const body = {
    username: 'alice',
    password: 'correct horse battery',
    pub_key: keys.pubKey,
    ecdsaPubKey: keys.ecdsaPubKey,
    server: 'https://x',
  };
  const reg = await register(body);
  assert.equal(reg.status, 201);
  assert.equal(reg.json.data.username, 'alice');

  const db = new Database(path.join(server.dataDir, 'velto.sqlite'), { readonly: true });
  const row = db.prepare('SELECT * FROM users WHERE username = ?').get('alice');
  db.close();
  assert.equal(row.pub_key, keys.pubKey, 'pub_key is stored exactly as sent');
  assert.equal(row.ecdsa_pub_key, keys.ecdsaPubKey);
  assert.equal(row.pub_key_hash, sha512Hex(keys.pubKey));
  assert.match(row.password_hash, /^scrypt\$\d+\$\d+\$\d+\$[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+$/);
  assert.ok(!row.password_hash.includes('correct horse'));

  const before = Math.floor(Date.now() / 1000);
  const res = await login({ username: 'alice', password: 'correct horse battery', pub_key: null, server: 'https://x' });
  assert.equal(res.status, 200);
  const token = res.json.data.token;
  assert.equal(typeof token, 'string');
  assert.equal(token.split('.').length, 3);
  const claims = claimsOf(token);
  assert.equal(claims.sub, row.id);
  assert.equal(claims.username, 'alice');
  assert.ok(claims.exp >= before + 7200 && claims.exp <= before + 7202, `exp ${claims.exp} is the lifetime from now`);
  // Signed with the secret kept in the data folder, and with nothing else.
  assert.equal(jwt.verify(token, server.secret(), { algorithms: ['HS256'] }).sub, row.id);
  assert.throws(() => jwt.verify(token, 'another secret of enough length 0123456789'));

  // A second registration of the same password gets another salt.
  const keys2 = keysFor(1);
  await register({ username: 'alice2', password: 'correct horse battery', pub_key: keys2.pubKey, ecdsaPubKey: keys2.ecdsaPubKey });
  const db2 = new Database(path.join(server.dataDir, 'velto.sqlite'), { readonly: true });
  const [a, b] = db2.prepare("SELECT password_hash FROM users WHERE username IN ('alice','alice2')").all();
  db2.close();
  assert.notEqual(a.password_hash, b.password_hash);
});

test('sign-in refusals look the same for a wrong password and an unknown user', async () => {
  const cases = [
    { username: 'alice', password: 'wrong password!!' },
    { username: 'nobody-here', password: 'correct horse battery' },
    { username: 'ALICE', password: 'wrong password!!' },
  ];
  for (const body of cases) {
    const res = await login({ ...body, pub_key: null, server: 'x' });
    assert.equal(res.status, 401, JSON.stringify(body));
    assert.deepEqual(res.json, { message: 'Invalid username or password' });
  }
  // The user name is found whatever its case, the password is not.
  const ok = await login({ username: 'ALICE', password: 'correct horse battery', pub_key: null });
  assert.equal(ok.status, 200);
  assert.equal(claimsOf(ok.json.data.token).username, 'alice');
  const wrongCase = await login({ username: 'alice', password: 'CORRECT HORSE BATTERY' });
  assert.equal(wrongCase.status, 401);
});

test('duplicate user names and public keys are refused', async () => {
  const keys = keysFor(2);
  const taken = await register({ username: 'Alice', password: 'another password', pub_key: keys.pubKey, ecdsaPubKey: keys.ecdsaPubKey });
  assert.equal(taken.status, 409);
  assert.match(taken.json.message, /already taken/);
  const sameKey = await register({
    username: 'carol',
    password: 'another password',
    pub_key: keysFor(0).pubKey,
    ecdsaPubKey: keys.ecdsaPubKey,
  });
  assert.equal(sameKey.status, 409);
  assert.match(sameKey.json.message, /public key/);
});

test('registration refuses bad input with a message', async () => {
  const keys = keysFor(3);
  const good = { username: 'dave', password: 'long enough pw', pub_key: keys.pubKey, ecdsaPubKey: keys.ecdsaPubKey };
  const cases = [
    [{ ...good, username: '../etc' }, /username/],
    [{ ...good, username: 'a/b' }, /username/],
    [{ ...good, username: '..' }, /username/],
    [{ ...good, username: 'x' }, /username/],
    [{ ...good, username: '' }, /username/],
    [{ ...good, username: 42 }, /username/],
    [{ ...good, password: 'short' }, /at least 10/],
    [{ ...good, password: undefined }, /password/],
    [{ ...good, pub_key: undefined }, /pub_key/],
    [{ ...good, pub_key: 'not a key' }, /pub_key/],
    [{ ...good, pub_key: keys.ecdsaPubKey }, /RSA/],
    [{ ...good, ecdsaPubKey: undefined }, /ecdsaPubKey/],
    [{ ...good, ecdsaPubKey: keys.pubKey }, /elliptic/],
    [[1, 2], /JSON object/],
  ];
  for (const [body, message] of cases) {
    const res = await register(body);
    assert.equal(res.status, 400, JSON.stringify(body).slice(0, 80));
    assert.match(res.json.message, message);
  }
  const notJson = await server.request({ path: '/registration', body: '{"username":', headers: { 'Content-Type': 'application/json' } });
  assert.equal(notJson.status, 400);
  assert.equal(typeof notJson.json.message, 'string');
  // None of them created the account.
  assert.equal((await login({ username: 'dave', password: 'long enough pw' })).status, 401);
});

test('a sign-in that carries new keys replaces the keys the account hands out', async () => {
  const oldKeys = keysFor(4);
  const newKeys = keysFor(5);
  await register({ username: 'erin', password: 'erins password', pub_key: oldKeys.pubKey, ecdsaPubKey: oldKeys.ecdsaPubKey });
  const res = await login({ username: 'erin', password: 'erins password', pub_key: newKeys.pubKey, ecdsaPubKey: newKeys.ecdsaPubKey });
  assert.equal(res.status, 200);
  const db = new Database(path.join(server.dataDir, 'velto.sqlite'), { readonly: true });
  const row = db.prepare('SELECT * FROM users WHERE username = ?').get('erin');
  db.close();
  assert.equal(row.pub_key_hash, sha512Hex(newKeys.pubKey));
  assert.equal(row.ecdsa_pub_key, newKeys.ecdsaPubKey);
  // Another account's key cannot be taken over this way.
  const stolen = await login({ username: 'erin', password: 'erins password', pub_key: keysFor(0).pubKey });
  assert.equal(stolen.status, 409);
});

test('answers can be read by the allowed origin only, and expose X-File-Length', async () => {
  const allowed = await login({ username: 'alice', password: 'x' }).then(() =>
    server.request({ path: '/auth/login', body: { username: 'alice', password: 'x' }, headers: { Origin: ORIGIN } }),
  );
  assert.equal(allowed.headers['access-control-allow-origin'], ORIGIN);
  assert.match(allowed.headers['access-control-expose-headers'], /X-File-Length/);

  const other = await server.request({
    path: '/auth/login',
    body: { username: 'a', password: 'x' },
    headers: { Origin: 'https://evil.example' },
  });
  assert.equal(other.headers['access-control-allow-origin'], undefined);

  const preflight = await server.request({
    method: 'OPTIONS',
    path: '/api/auth/download/size?jwt=x',
    headers: { Origin: ORIGIN, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,authorization' },
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers['access-control-allow-origin'], ORIGIN);
  assert.match(preflight.headers['access-control-allow-methods'], /POST/);
  assert.match(preflight.headers['access-control-allow-headers'], /Authorization/);
  assert.match(preflight.headers['access-control-allow-headers'], /Content-Type/);
});
