// Keys and encryption through the real app's bridge: keys made by one run are the ones the
// next run loads, and a whole key, message, file and lock cycle leaves no secret in the logs.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { callAppResolved, enableLockScreen, nextEvent } from './lib/page.mjs';
import { e2eSession } from './lib/scenario.mjs';

const scenario = e2eSession();

// The Base64 body lines of every PEM block in a file: what a leaked key would show.
function pemBodyLines(file) {
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => line.length >= 32 && !line.startsWith('-----'));
}

scenario('keys generated through the bridge are loaded by the next start, with the checksum of the file', async (session) => {
  let app = await session.launch({ name: 'generate' });
  let page = await app.connect();
  const [first] = await nextEvent(page, 'velto:onload', 8000);
  assert.equal(first.PublicKeyChecksum, '');

  await callAppResolved(page, 'GenerateRsaKeyPair');
  const publicFile = path.join(session.dataDir, 'id_rsa.pub');
  for (const file of ['id_rsa', 'id_rsa.pub', 'ecdh_priv.pem', 'ecdh_pub.pem']) {
    assert.ok(fs.existsSync(path.join(session.dataDir, file)), `${file} written`);
  }
  assert.equal(fs.statSync(path.join(session.dataDir, 'ecdh_priv.pem')).mode & 0o777, 0o600, 'the ECDH private key is private');
  await app.terminate();

  app = await session.launch({ name: 'reload' });
  page = await app.connect();
  const [record] = await nextEvent(page, 'velto:onload', 8000);
  const publicText = fs.readFileSync(publicFile);
  assert.equal(record.PublicKeyString, publicText.toString('utf8'));
  assert.equal(record.PublicKeyChecksum, crypto.createHash('sha512').update(publicText).digest('hex'));
  assert.equal(record.ECDHPubKeyString, fs.readFileSync(path.join(session.dataDir, 'ecdh_pub.pem'), 'utf8'));
  assert.equal(await callAppResolved(page, 'ReadRsaPubKeyToString'), publicText.toString('utf8'));
});

scenario('a key, message, file and lock cycle works and no secret reaches the logs', async (session) => {
  // Registration makes the keys; the start that follows loads them.
  const registration = await session.launch({ name: 'registration' });
  const registrationPage = await registration.connect();
  await nextEvent(registrationPage, 'velto:onload', 8000);
  await callAppResolved(registrationPage, 'GenerateRsaKeyPair');
  await registration.terminate();

  const app = await session.launch({ name: 'cycle' });
  const page = await app.connect();
  await nextEvent(page, 'velto:onload', 8000);

  // A message to oneself.
  const plaintext = `meet me at the old mill ${crypto.randomUUID()}`;
  const sealed = await callAppResolved(page, 'EncryptMessage', plaintext, '');
  assert.equal(Buffer.from(sealed, 'base64').length, 512, 'one RSA-4096 block');
  assert.equal(await callAppResolved(page, 'DecryptMessage', sealed), plaintext);

  // An attachment: written by the app, encrypted, removed, decrypted back.
  const content = crypto.randomBytes(200_000);
  const plainPath = await callAppResolved(page, 'WriteRawBytesToFile', content.toString('base64'));
  const [encryptedPath, fileKey] = await callAppResolved(page, 'EncryptFile', plainPath);
  assert.match(fileKey, /^[0-9a-f]{32}$/);
  const sealedFile = fs.readFileSync(encryptedPath);
  const decipher = crypto.createDecipheriv('aes-128-gcm', Buffer.from(fileKey, 'hex'), sealedFile.subarray(0, 12));
  decipher.setAuthTag(sealedFile.subarray(sealedFile.length - 16));
  assert.deepEqual(
    Buffer.concat([decipher.update(sealedFile.subarray(12, sealedFile.length - 16)), decipher.final()]),
    content,
    'Node opens the file',
  );
  fs.rmSync(plainPath);
  assert.equal(await callAppResolved(page, 'DecryptFile', encryptedPath, fileKey), plainPath);
  assert.deepEqual(fs.readFileSync(plainPath), content);

  // The lock with a password.
  const { password, hash } = await enableLockScreen(page);
  assert.match(hash, /^\$2a\$14\$/);
  await callAppResolved(page, 'LockScreen');
  assert.equal(await callAppResolved(page, 'IsLocked'), true);
  assert.equal(await callAppResolved(page, 'UnlockScreen', 'not the password'), false);
  assert.equal(await callAppResolved(page, 'UnlockScreen', password), true);
  assert.equal(await callAppResolved(page, 'IsLocked'), false);
  // The next heartbeat carries the record with the saved hash: it is logged at page loads only.
  await page.reload({ waitUntil: 'load' });
  await nextEvent(page, 'velto:onload', 8000);
  await app.terminate();

  const logs = [registration, app].map((run) => `${run.stdout}\n${run.stderr}`).join('\n');
  const secrets = [
    ['the message', plaintext],
    ['the file key', fileKey],
    ['the password', password],
    ['the password hash', hash],
    ...pemBodyLines(path.join(session.dataDir, 'id_rsa')).map((line) => ['a line of the RSA private key', line]),
    ...pemBodyLines(path.join(session.dataDir, 'ecdh_priv.pem')).map((line) => ['a line of the ECDH private key', line]),
  ];
  assert.ok(secrets.length > 10, 'both private keys have body lines to look for');
  for (const [what, secret] of secrets) {
    assert.ok(!logs.includes(secret), `${what} does not appear in the logs`);
  }
  assert.ok(logs.includes('domReady'), 'the logs were captured');
});
