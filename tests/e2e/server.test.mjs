// The app against the local reference chat server, through its relay: the page signs up and
// signs in over the pinned TLS connection, a second user's realtime client connects through the
// relay (long polling, then the WebSocket upgrade), and an attachment makes the whole trip:
// encrypted, uploaded, downloaded with progress, decrypted and shown through the downloads route.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { io, RELAY, relayJson, SERVER_HOST, withChatServer } from './lib/chat-server.mjs';
import { callAppResolved, nextEvent, readRecording, recordEventsNow } from './lib/page.mjs';
import { e2eSession } from './lib/scenario.mjs';

const scenario = e2eSession();

// An HTTP request made by the page itself, as the UI's HTTP client makes it (XHR).
function pageRequest(page, method, url, body, headers = {}) {
  return page.evaluate(
    (m, u, b, h) =>
      new Promise((resolve) => {
        const xhr = new XMLHttpRequest();
        xhr.open(m, u);
        for (const [name, value] of Object.entries(h)) xhr.setRequestHeader(name, value);
        xhr.onload = () => resolve({ status: xhr.status, text: xhr.responseText });
        xhr.onerror = () => resolve({ status: 0, text: 'network error (refused or not readable by the page)' });
        xhr.send(b);
      }),
    method,
    url,
    body,
    headers,
  );
}

scenario('sign-up, sign-in, realtime and an attachment round trip through the relay to the reference server', async (session) => {
  await withChatServer(session, async () => {
    const app = await session.launch({ name: 'with-server' });
    const page = await app.connect();
    const [record] = await nextEvent(page, 'velto:onload', 8000);
    assert.equal(record.config.ServerHost, SERVER_HOST, 'the development catalogue names the local server');

    // Alice registers from the page with the keys the app made.
    await callAppResolved(page, 'GenerateRsaKeyPair');
    const pubKey = await callAppResolved(page, 'ReadRsaPubKeyToString');
    const ecdsaPubKey = await callAppResolved(page, 'ReadECDHKeys');
    const password = `pw-${crypto.randomBytes(8).toString('hex')}`;
    const json = { 'Content-Type': 'application/json' };
    const signUp = await pageRequest(
      page,
      'POST',
      `${RELAY}/registration`,
      JSON.stringify({ username: 'alice', password, pub_key: pubKey, server: SERVER_HOST, ecdsaPubKey }),
      json,
    );
    assert.ok(signUp.status >= 200 && signUp.status < 300, `registration answered ${signUp.status}: ${signUp.text}`);
    const signIn = await pageRequest(
      page,
      'POST',
      `${RELAY}/auth/login`,
      JSON.stringify({ username: 'alice', password, pub_key: pubKey, server: SERVER_HOST }),
      json,
    );
    assert.equal(signIn.status, 200, signIn.text);
    const token = JSON.parse(signIn.text).data.token;
    const claims = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString());
    assert.equal(claims.username, 'alice');
    const wrong = await pageRequest(
      page,
      'POST',
      `${RELAY}/auth/login`,
      JSON.stringify({ username: 'alice', password: 'not the password' }),
      json,
    );
    assert.ok(
      wrong.status >= 400 && typeof JSON.parse(wrong.text).message === 'string',
      'a refused sign-in carries a message the page can read',
    );

    // Bob, a second user, connects his realtime client through the relay.
    const bobKeys = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
    const bobEcdh = crypto.generateKeyPairSync('ec', { namedCurve: 'P-521' });
    const bobPassword = `pw-${crypto.randomBytes(8).toString('hex')}`;
    const bobPub = bobKeys.publicKey.export({ type: 'pkcs1', format: 'pem' });
    const registered = await relayJson('/registration', {
      username: 'bob',
      password: bobPassword,
      pub_key: bobPub,
      server: SERVER_HOST,
      ecdsaPubKey: bobEcdh.publicKey.export({ type: 'spki', format: 'pem' }),
    });
    assert.ok(registered.status < 300, JSON.stringify(registered));
    const bobToken = (await relayJson('/auth/login', { username: 'bob', password: bobPassword, pub_key: bobPub, server: SERVER_HOST })).body
      .data.token;
    const socket = io(RELAY, { path: '/socket.io', query: { jwt: bobToken }, transports: ['polling', 'websocket'], reconnection: false });
    try {
      const upgraded = new Promise((resolve) => socket.io.engine.on('upgrade', (transport) => resolve(transport.name)));
      await new Promise((resolve, reject) => {
        socket.on('connect', resolve);
        socket.on('connect_error', reject);
      });
      assert.equal(await upgraded, 'websocket', 'long polling upgrades to a WebSocket through the relay');
      const users = await new Promise((resolve) => {
        socket.once('users', resolve);
        socket.emit('get:users:online');
      });
      assert.ok(JSON.stringify(users).includes('bob'), 'the realtime channel answers through the tunnel');
    } finally {
      socket.close();
    }

    // An attachment: encrypted and uploaded by the app, downloaded with progress, decrypted.
    const content = crypto.randomBytes(3 * 1024 * 1024);
    const plainPath = await callAppResolved(page, 'WriteRawBytesToFile', content.toString('base64'));
    const [encryptedPath, fileKey] = await callAppResolved(page, 'EncryptFile', plainPath);
    const uploaded = await callAppResolved(page, 'UploadFiles', plainPath, [encryptedPath], 10, token);
    assert.equal(typeof uploaded.filename, 'string', JSON.stringify(uploaded));
    assert.ok(uploaded.filename.length > 0);

    await recordEventsNow(page, ['app:download:progress']);
    const downloaded = await callAppResolved(page, 'DownloadFile', token, 'alice', uploaded.filename, '', { deleteAfterDownload: false });
    assert.equal(downloaded, path.join(session.dataDir, 'downloads', 'alice', uploaded.filename));
    assert.deepEqual(fs.readFileSync(downloaded), fs.readFileSync(encryptedPath), 'the downloaded file is the uploaded ciphertext');
    const { events } = await readRecording(page);
    const progress = events.map((event) => event.args[0]);
    assert.ok(progress.length >= 1, 'download progress was reported');
    assert.ok(progress.every((p) => p.filename === uploaded.filename));
    assert.equal(progress.at(-1).progress, 100, 'the last progress event says 100');

    const decrypted = await callAppResolved(page, 'DecryptFile', downloaded, fileKey);
    assert.deepEqual(fs.readFileSync(decrypted), content);

    // The page reads the decrypted file through the relay's downloads route.
    const shown = await pageRequest(page, 'GET', `${RELAY}/downloads/alice/${path.basename(decrypted)}`, null);
    assert.equal(shown.status, 200, shown.text.slice(0, 200));
    const traversal = await pageRequest(page, 'GET', `${RELAY}/downloads/%2e%2e/%2e%2e/.velto/0.dat`, null);
    assert.ok(traversal.status >= 400 || traversal.status === 0, `a path out of the downloads folder is refused (${traversal.status})`);
  });
});
