import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import jwt from 'jsonwebtoken';
import { startServer, signUp, connected, recorder, eventually, manualClock, tempDir, makeCerts } from './helpers.js';

// A multipart body as the app builds it: "deleteAfterTtl", then one "file" part per file.
function multipart(ttl, files) {
  const boundary = `----velto${randomBytes(8).toString('hex')}`;
  const parts = [];
  if (ttl !== undefined) {
    parts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="deleteAfterTtl"\r\n\r\n${ttl}\r\n`));
  }
  for (const { name = 'file', filename, data } of files) {
    parts.push(
      Buffer.from(
        `--${boundary}\r\nContent-Disposition: form-data; name="${name}"; filename="${filename}"\r\n` +
          'Content-Type: application/octet-stream\r\n\r\n',
      ),
      data,
      Buffer.from('\r\n'),
    );
  }
  parts.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(parts), contentType: `multipart/form-data; boundary=${boundary}` };
}

function upload(server, token, ttl, files, headers = {}, chunked = false) {
  const { body, contentType } = multipart(ttl, files);
  return server.request({
    path: '/api/auth/upload',
    body,
    chunked,
    headers: { 'Content-Type': contentType, Authorization: `Bearer ${token}`, ...headers },
  });
}

const size = (server, token, filename) => server.request({ path: `/api/auth/download/size?jwt=${token}`, body: { filename } });
const download = (server, token, filename, options = {}) =>
  server.request({ path: '/api/auth/download', body: { filename, options }, headers: { Authorization: `Bearer ${token}` } });

function diskFiles(server) {
  return fs.readdirSync(path.join(server.dataDir, 'uploads'));
}

describe('uploads and downloads', () => {
  let server, clock, alice, bob;
  before(async () => {
    clock = manualClock();
    server = await startServer({}, { now: clock });
    alice = await signUp(server, 'alice');
    bob = await signUp(server, 'bob');
  });
  after(() => server?.stop());

  test('upload stores the file under a random name and reports started, progress and finished to the uploader only', async () => {
    const a = await connected(server.socket(alice.token));
    const b = await connected(server.socket(bob.token));
    const aEvents = recorder(a);
    const bEvents = recorder(b);
    const data = randomBytes(300_000);
    const res = await upload(server, alice.token, '10', [{ filename: 'holiday photo.jpg.enc', data }]);
    assert.equal(res.status, 200);
    const uploaded = res.json;
    assert.match(uploaded.filename, /^[0-9a-f]{48}\.jpg\.enc$/);
    assert.equal(uploaded.ext, '.enc');
    assert.equal(typeof uploaded.url, 'string');
    assert.equal(typeof uploaded.mimeType, 'string');
    assert.equal(uploaded.err_code, undefined);

    assert.ok(await eventually(() => aEvents.some((e) => e.event === 'upload:finished')));
    const names = aEvents.map((e) => e.event).filter((e) => e.startsWith('upload:'));
    assert.equal(names[0], 'upload:started');
    assert.equal(names.at(-1), 'upload:finished');
    const progress = aEvents.filter((e) => e.event === 'upload:progress').map((e) => e.payload);
    assert.ok(progress.length >= 1);
    assert.ok(progress.every((p) => Number.isInteger(p) && p >= 0 && p <= 100));
    assert.deepEqual(
      progress,
      [...progress].sort((x, y) => x - y),
      'progress never goes back',
    );
    assert.equal(progress.at(-1), 100);
    assert.deepEqual(
      bEvents.filter((e) => e.event.startsWith('upload:')),
      [],
    );

    // Served back byte for byte; the size answer and its header agree.
    const sized = await size(server, alice.token, uploaded.filename);
    assert.equal(sized.status, 200);
    assert.deepEqual(sized.json, { size: data.length });
    assert.equal(sized.headers['x-file-length'], String(data.length));
    const got = await download(server, alice.token, uploaded.filename);
    assert.equal(got.status, 200);
    assert.ok(got.body.equals(data));
    assert.equal(got.headers['content-type'], 'application/octet-stream');

    // The lifetime: still there a minute before it ends, gone after it.
    clock.advance(9 * 60_000);
    assert.equal((await size(server, alice.token, uploaded.filename)).status, 200);
    clock.advance(61_000);
    const expired = await size(server, alice.token, uploaded.filename);
    assert.equal(expired.json.err_code, 'FILE_NOT_FOUND');
    assert.equal(expired.headers['x-file-length'], undefined);
    a.disconnect();
    b.disconnect();
  });

  test('the periodic sweep removes expired files from disk', async () => {
    const res = await upload(server, alice.token, '1', [{ filename: 'a.enc', data: randomBytes(100) }]);
    const before = diskFiles(server).length;
    clock.advance(2 * 60_000);
    server.server.sweep();
    assert.equal(diskFiles(server).length, before - 1);
    assert.equal((await size(server, alice.token, res.json.filename)).json.err_code, 'FILE_NOT_FOUND');
  });

  test('a recipient may download only what was sent to it; deleteAfterDownload removes the file once delivered', async () => {
    const data = randomBytes(5000);
    const { filename } = (await upload(server, alice.token, '', [{ filename: 'doc.pdf.enc', data }])).json;
    // Bob knows the name but nobody sent it to him.
    assert.equal((await size(server, bob.token, filename)).json.err_code, 'FILE_NOT_FOUND');
    assert.equal((await download(server, bob.token, filename)).status, 404);

    const a = await connected(server.socket(alice.token));
    const ack = await a.timeout(5000).emitWithAck('private:message', {
      fromUser: alice.username,
      toUser: bob.id,
      timestamp: Date.now(),
      encrypted: 'key-ciphertext',
      checksum: '0'.repeat(64),
      type: 'application/pdf',
      ttl: 5,
      attachment: filename,
    });
    assert.equal(ack.status, 'ok');
    a.disconnect();

    const sized = await size(server, bob.token, filename);
    assert.equal(sized.headers['x-file-length'], '5000');
    const kept = await download(server, bob.token, filename, { deleteAfterDownload: false });
    assert.ok(kept.body.equals(data));
    const notBoolean = await download(server, bob.token, filename, { deleteAfterDownload: 'true' });
    assert.ok(notBoolean.body.equals(data));
    assert.equal((await size(server, bob.token, filename)).status, 200, 'only a boolean true deletes');

    const onDisk = diskFiles(server).length;
    const last = await download(server, bob.token, filename, { deleteAfterDownload: true });
    assert.ok(last.body.equals(data));
    assert.ok(await eventually(() => diskFiles(server).length === onDisk - 1));
    assert.equal((await size(server, bob.token, filename)).json.err_code, 'FILE_NOT_FOUND');
    assert.equal((await size(server, alice.token, filename)).json.err_code, 'FILE_NOT_FOUND');
    const gone = await download(server, bob.token, filename);
    assert.equal(gone.status, 404);
    assert.equal(gone.json.err_code, 'FILE_NOT_FOUND');
  });

  test('file names that try to leave the upload folder, or were never issued, find nothing', async () => {
    fs.writeFileSync(path.join(server.dataDir, 'uploads', 'planted'), 'secret');
    const { filename } = (await upload(server, alice.token, '', [{ filename: 'x.enc', data: Buffer.from('abc') }])).json;
    const names = [
      '../jwt.secret',
      '../../jwt.secret',
      'jwt.secret',
      '..',
      '.',
      '',
      '/etc/passwd',
      'planted',
      `../uploads/${filename}`,
      `${filename}/..`,
      `./${filename}`,
      `${filename}\u0000`,
      encodeURIComponent('../jwt.secret'),
      '..\\..\\jwt.secret',
      filename.toUpperCase(),
      42,
      null,
      { $gt: '' },
      [filename],
    ];
    for (const name of names) {
      for (const res of [await size(server, alice.token, name), await download(server, alice.token, name)]) {
        assert.equal(res.status, 404, `${JSON.stringify(name)}`);
        assert.equal(res.json.err_code, 'FILE_NOT_FOUND');
        assert.ok(!res.body.includes('secret') || res.body.toString().includes('FILE_NOT_FOUND'));
      }
    }
    for (const urlPath of ['/api/auth/download/..%2Fjwt.secret', '/api/auth/download/%2e%2e', '/api/auth/download/planted']) {
      const res = await server.request({ method: 'GET', path: urlPath, headers: { Authorization: `Bearer ${alice.token}` } });
      assert.notEqual(res.status, 200, urlPath);
      assert.ok(!res.body.toString().includes(fs.readFileSync(path.join(server.dataDir, 'jwt.secret'), 'utf8').trim()));
    }

    // An uploaded part name that points elsewhere is not used as a path.
    const before = fs.readdirSync(server.dataDir).sort();
    const evil = await upload(server, alice.token, '', [{ filename: '../../evil.enc', data: Buffer.from('x') }]);
    assert.equal(evil.status, 200);
    assert.match(evil.json.filename, /^[0-9a-f]{48}\.enc$/);
    assert.deepEqual(fs.readdirSync(server.dataDir).sort(), before);
    assert.ok(!fs.existsSync(path.join(server.dataDir, '..', 'evil.enc')));
    assert.ok(diskFiles(server).every((name) => /^[0-9a-f]{48}$/.test(name) || name === 'planted'));
  });

  test('requests without a valid token are refused with err_code', async () => {
    const { filename } = (await upload(server, alice.token, '', [{ filename: 'y.enc', data: Buffer.from('abc') }])).json;
    const expired = jwt.sign({ sub: alice.id, username: alice.username, exp: Math.floor(clock() / 1000) - 5 }, server.secret());
    const cases = [
      ['', 'TOKEN_INVALID'],
      ['garbage', 'TOKEN_INVALID'],
      [expired, 'TOKEN_EXPIRED'],
    ];
    for (const [token, code] of cases) {
      const up = await upload(server, token, '', [{ filename: 'z.enc', data: Buffer.from('abc') }]);
      assert.equal(up.status, 401);
      assert.equal(up.json.err_code, code);
      const s = await size(server, token, filename);
      assert.equal(s.status, 401);
      assert.equal(s.json.err_code, code);
      const d = await download(server, token, filename);
      assert.equal(d.status, 401);
      assert.equal(d.json.err_code, code);
    }
    // The size request takes the token from the query, the download from the header.
    const headerOnly = await server.request({
      path: '/api/auth/download/size',
      body: { filename },
      headers: { Authorization: `Bearer ${alice.token}` },
    });
    assert.equal(headerOnly.status, 401);
  });

  test('bad upload bodies are refused and reported as upload:error', async () => {
    const a = await connected(server.socket(alice.token));
    const events = recorder(a);
    const before = diskFiles(server).length;
    const cases = [
      [() => upload(server, alice.token, 'soon', [{ filename: 'a.enc', data: Buffer.from('x') }]), 'INVALID_TTL'],
      [() => upload(server, alice.token, '-5', [{ filename: 'a.enc', data: Buffer.from('x') }]), 'INVALID_TTL'],
      [() => upload(server, alice.token, '10', []), 'MISSING_FILE'],
      [() => upload(server, alice.token, '10', [{ name: 'other', filename: 'a.enc', data: Buffer.from('x') }]), 'MISSING_FILE'],
      [
        () =>
          server.request({
            path: '/api/auth/upload',
            body: { file: 'x' },
            headers: { Authorization: `Bearer ${alice.token}` },
          }),
        'INVALID_UPLOAD',
      ],
    ];
    for (const [send, code] of cases) {
      const res = await send();
      assert.equal(res.status, 400, code);
      assert.equal(res.json.err_code, code);
    }
    assert.ok(await eventually(() => events.filter((e) => e.event === 'upload:error').length === cases.length));
    assert.ok(events.filter((e) => e.event === 'upload:error').every((e) => e.payload.code === 1003));
    assert.ok(await eventually(() => diskFiles(server).length === before), 'nothing is left behind');
    a.disconnect();
  });
});

describe('the upload size limit', () => {
  test('the 25 MiB default: one byte more is refused with upload:error 1009', async () => {
    const server = await startServer();
    try {
      const user = await signUp(server, 'frank');
      const socket = await connected(server.socket(user.token));
      const events = recorder(socket);
      const res = await upload(server, user.token, '10', [{ filename: 'big.enc', data: Buffer.alloc(25 * 1024 * 1024 + 1) }]);
      assert.equal(res.status, 413);
      assert.equal(res.json.err_code, 'FILE_TOO_BIG');
      assert.ok(await eventually(() => events.some((e) => e.event === 'upload:error')));
      assert.deepEqual(events.find((e) => e.event === 'upload:error').payload.code, 1009);
      assert.ok(!events.some((e) => e.event === 'upload:finished'));
      assert.ok(await eventually(() => diskFiles(server).length === 0), 'the partial file is removed');
      socket.disconnect();
    } finally {
      await server.stop();
    }
  });

  test('at a configured limit: the limit itself passes, one byte more fails, also without a declared length', async () => {
    const server = await startServer({ uploadLimit: 1000 });
    try {
      const user = await signUp(server, 'gina');
      const socket = await connected(server.socket(user.token));
      const events = recorder(socket);
      assert.equal((await upload(server, user.token, '', [{ filename: 'a.enc', data: Buffer.alloc(1000) }])).status, 200);
      // Small enough in total that only counting the file's own bytes catches it.
      const over = await upload(server, user.token, '', [{ filename: 'a.enc', data: Buffer.alloc(1001) }]);
      assert.equal(over.status, 413);
      // Far above the limit: refused from the declared length alone.
      const far = await upload(server, user.token, '', [{ filename: 'a.enc', data: Buffer.alloc(200_000) }]);
      assert.equal(far.status, 413);
      // Sent in chunks, without a declared length.
      const chunked = await upload(server, user.token, '', [{ filename: 'a.enc', data: Buffer.alloc(1001) }], {}, true);
      assert.equal(chunked.status, 413);
      const chunkedOk = await upload(server, user.token, '', [{ filename: 'a.enc', data: Buffer.alloc(10) }], {}, true);
      assert.equal(chunkedOk.status, 200);
      assert.ok(await eventually(() => events.filter((e) => e.event === 'upload:error').length === 3));
      assert.ok(events.filter((e) => e.event === 'upload:error').every((e) => e.payload.code === 1009));
      assert.ok(await eventually(() => diskFiles(server).length === 2), 'only the accepted files stay');
      socket.disconnect();
    } finally {
      await server.stop();
    }
  });
});

test('files kept "until restart" are gone after a restart, files with a lifetime stay', async () => {
  const certDir = tempDir('certs');
  makeCerts(certDir);
  const dataDir = tempDir('data');
  let server = await startServer({}, { certDir, dataDir });
  const user = await signUp(server, 'hugo');
  const untilRestart = (await upload(server, user.token, '', [{ filename: 'a.enc', data: Buffer.from('one') }])).json.filename;
  const zero = (await upload(server, user.token, '0', [{ filename: 'b.enc', data: Buffer.from('two') }])).json.filename;
  const timed = (await upload(server, user.token, '60', [{ filename: 'c.enc', data: Buffer.from('three') }])).json.filename;
  await server.stop();

  server = await startServer({}, { certDir, dataDir });
  try {
    assert.equal((await size(server, user.token, untilRestart)).json.err_code, 'FILE_NOT_FOUND');
    assert.equal((await size(server, user.token, zero)).json.err_code, 'FILE_NOT_FOUND');
    const kept = await download(server, user.token, timed);
    assert.equal(kept.body.toString(), 'three');
    assert.equal(diskFiles(server).length, 1);
  } finally {
    await server.stop();
  }
});
