import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import jwt from 'jsonwebtoken';
import { startServer, signUp, connected, nextEvent, recorder, eventually, silence, sha512Hex, ORIGIN } from './helpers.js';

let server;
before(async () => {
  server = await startServer();
});
after(() => server?.stop());

const emitWithAck = (socket, event, payload) => socket.timeout(5000).emitWithAck(event, payload);

// Sockets opened by a test, closed when it ends.
function session(transports) {
  const opened = [];
  return {
    async open(user, options = {}) {
      const socket = server.socket(user.token, { transports, ...options });
      opened.push(socket);
      await connected(socket);
      return socket;
    },
    pending(user, options = {}) {
      const socket = server.socket(user.token, { transports, ...options });
      opened.push(socket);
      return socket;
    },
    close() {
      for (const socket of opened) socket.disconnect();
    },
  };
}

function refusal(socket) {
  return new Promise((resolve, reject) => {
    socket.once('connect', () => reject(new Error('connected although it should be refused')));
    socket.once('connect_error', resolve);
  });
}

const modes = [
  ['long polling', ['polling']],
  ['long polling upgraded to WebSocket', ['polling', 'websocket']],
];

for (const [mode, transports] of modes) {
  describe(`realtime over ${mode}`, () => {
    let alice, bob, carol;
    before(async () => {
      alice = await signUp(server, 'alice');
      bob = await signUp(server, 'bob');
      carol = await signUp(server, 'carol');
    });

    test('the connection really uses the transport under test', async () => {
      const s = session(transports);
      const socket = await s.open(alice);
      assert.equal(socket.io.engine.transport.name, transports.at(-1));
      s.close();
    });

    test('refused tokens end the connection with data.err_code', async () => {
      const secret = server.secret();
      const now = Math.floor(Date.now() / 1000);
      const cases = [
        ['TOKEN_EXPIRED', jwt.sign({ sub: alice.id, username: alice.username, iat: now - 100, exp: now - 10 }, secret)],
        ['TOKEN_INVALID', 'not-a-token'],
        ['TOKEN_INVALID', ''],
        ['TOKEN_INVALID', undefined],
        ['TOKEN_INVALID', jwt.sign({ sub: alice.id, username: alice.username, exp: now + 600 }, 'some other secret 0123456789abcdef')],
        ['TOKEN_INVALID', jwt.sign({ sub: 'no-such-user', username: 'ghost', exp: now + 600 }, secret)],
        ['TOKEN_INVALID', jwt.sign({ sub: alice.id, username: alice.username }, secret)], // no exp
        ['TOKEN_INVALID', jwt.sign({ sub: alice.id, username: alice.username, exp: now + 600 }, secret, { algorithm: 'HS512' })],
        ['TOKEN_INVALID', alice.token.slice(0, -2) + (alice.token.endsWith('AA') ? 'BB' : 'AA')],
      ];
      for (const [code, token] of cases) {
        const socket = server.socket(token, { transports, query: token === undefined ? {} : undefined });
        const err = await refusal(socket);
        assert.equal(err.data?.err_code, code, `token ${String(token).slice(0, 20)}...`);
        socket.disconnect();
      }
    });

    test('a browser page from another origin is refused, the app origin is let in', async () => {
      const s = session(transports);
      const evil = s.pending(alice, { origin: 'https://evil.example' });
      const err = await refusal(evil);
      assert.equal(err.data?.err_code, undefined);
      await s.open(alice, { origin: ORIGIN });
      s.close();
    });

    test('presence: "users" on connect and on request, "user connected" and "user disconnected" once per user', async () => {
      const s = session(transports);
      const a = s.pending(alice);
      const firstUsers = nextEvent(a, 'users');
      await connected(a);
      assert.deepEqual(
        (await firstUsers).find((u) => u.userID === alice.id),
        { userID: alice.id, username: alice.username },
      );
      const aEvents = recorder(a);

      const b = s.pending(bob);
      const bUsers = nextEvent(b, 'users');
      await connected(b);
      const list = await bUsers;
      assert.ok(list.some((u) => u.userID === alice.id && u.username === alice.username));
      assert.ok(list.some((u) => u.userID === bob.id && u.username === bob.username));
      assert.ok(await eventually(() => aEvents.some((e) => e.event === 'user connected' && e.payload.userID === bob.id)));
      assert.deepEqual(aEvents.find((e) => e.event === 'user connected').payload, { userID: bob.id });

      // A second connection of bob is not a new arrival, and losing one of two is no departure.
      const b2 = await s.open(bob);
      b2.disconnect();
      await new Promise((resolve) => setTimeout(resolve, 300));
      const bobEvents = aEvents.filter((e) => e.payload?.userID === bob.id);
      assert.deepEqual(
        bobEvents.map((e) => e.event),
        ['user connected'],
      );

      const again = nextEvent(a, 'users');
      a.emit('get:users:online');
      assert.ok((await again).some((u) => u.userID === bob.id));

      b.disconnect();
      assert.ok(await eventually(() => aEvents.some((e) => e.event === 'user disconnected' && e.payload.userID === bob.id)));
      assert.deepEqual(aEvents.find((e) => e.event === 'user disconnected').payload, { userID: bob.id });
      const after = nextEvent(a, 'users');
      a.emit('get:users:online');
      assert.ok(!(await after).some((u) => u.userID === bob.id));
      s.close();
    });

    test('exchange:keys finds the other user by the hash of its public key', async () => {
      const s = session(transports);
      const a = await s.open(alice);
      const b = await s.open(bob);
      const received = nextEvent(b, 'key:receive');
      const ack = await emitWithAck(a, 'exchange:keys', {
        fromUserID: alice.id,
        fromUsername: alice.username,
        fromPubKey: '', // a client that has just signed up does not have its key text yet
        fromECDSAPubKey: alice.ecdsaPubKey,
        toHash: sha512Hex(bob.pubKey),
      });
      assert.equal(ack.status, 'ok');
      assert.equal(ack.userID, bob.id);
      assert.equal(ack.username, bob.username);
      assert.equal(ack.key, bob.pubKey);
      assert.equal(ack.ecdsaPubKey, bob.ecdsaPubKey);
      assert.deepEqual(await received, {
        userID: alice.id,
        username: alice.username,
        key: alice.pubKey,
        ecdsaPubKey: alice.ecdsaPubKey,
      });

      // The ID as a user may paste it: in lines, upper case.
      const pasted = sha512Hex(bob.pubKey)
        .toUpperCase()
        .match(/.{1,32}/g)
        .join('\n ');
      assert.equal((await emitWithAck(a, 'exchange:keys', { fromUserID: alice.id, toHash: pasted })).userID, bob.id);

      const refusals = [
        [{ fromUserID: alice.id, toHash: sha512Hex('no such key') }, 'USER_NOT_FOUND'],
        [{ fromUserID: alice.id, toHash: 'abc' }, 'USER_NOT_FOUND'],
        [{ fromUserID: alice.id, toHash: sha512Hex(alice.pubKey) }, 'SELF_EXCHANGE'],
        [{ fromUserID: alice.id, toHash: '' }, 'MISSING_KEY_DATA'],
        [{ fromUserID: alice.id }, 'MISSING_KEY_DATA'],
        [{ fromUserID: bob.id, toHash: sha512Hex(carol.pubKey) }, 'SENDER_MISMATCH'],
        ['a string', 'MISSING_KEY_DATA'],
      ];
      for (const [payload, code] of refusals) {
        const res = await emitWithAck(a, 'exchange:keys', payload);
        assert.equal(res.status, 'error', JSON.stringify(payload));
        assert.equal(res.err_code, code);
        assert.equal(typeof res.msg, 'string');
      }
      s.close();
    });

    test('exchange:keys with an offline user delivers "key:receive" when that user connects', async () => {
      const s = session(transports);
      const a = await s.open(alice);
      const ack = await emitWithAck(a, 'exchange:keys', { fromUserID: alice.id, toHash: sha512Hex(carol.pubKey) });
      assert.equal(ack.userID, carol.id);
      const c = s.pending(carol);
      const key = await nextEvent(c, 'key:receive');
      assert.equal(key.userID, alice.id);
      assert.equal(key.key, alice.pubKey);
      // Once only.
      c.disconnect();
      const c2 = s.pending(carol);
      assert.equal(await silence(c2, 'key:receive', 400), undefined);
      s.close();
    });

    test('private:message to an online user is relayed at once and acknowledged as delivered', async () => {
      const s = session(transports);
      const a = await s.open(alice);
      const b = await s.open(bob);
      const incoming = nextEvent(b, 'private:message');
      const message = {
        fromUser: alice.username,
        toUser: bob.id,
        timestamp: Date.now(),
        encrypted: Buffer.from('ciphertext').toString('base64'),
        checksum: 'a'.repeat(64),
        type: 'plain',
        ttl: 5,
      };
      assert.deepEqual(await emitWithAck(a, 'private:message', message), { status: 'ok', delivered: true });
      assert.deepEqual(await incoming, { ...message, fromUserID: alice.id });

      const refusals = [
        [{ ...message, fromUser: bob.username }, 'SENDER_MISMATCH'],
        [{ ...message, toUser: 'no-such-user' }, 'USER_NOT_FOUND'],
        [{ ...message, toUser: undefined }, 'INVALID_MESSAGE'],
        [{ ...message, encrypted: '' }, 'INVALID_MESSAGE'],
        [{ ...message, encrypted: 'x'.repeat(70_000) }, 'INVALID_MESSAGE'],
        [{ ...message, attachment: 42 }, 'INVALID_MESSAGE'],
        [null, 'INVALID_MESSAGE'],
      ];
      for (const [payload, code] of refusals) {
        const res = await emitWithAck(a, 'private:message', payload);
        assert.equal(res.status, 'error');
        assert.equal(res.err_code, code, JSON.stringify(payload)?.slice(0, 60));
      }
      assert.equal(await silence(b, 'private:message'), undefined, 'refused messages are not relayed');
      s.close();
    });

    test('messages for an offline user are kept and delivered in order with the sync events', async () => {
      const s = session(transports);
      const a = await s.open(alice);
      const sent = [];
      for (let i = 1; i <= 3; i++) {
        const message = {
          fromUser: alice.username,
          toUser: carol.id,
          timestamp: 1000 + i,
          encrypted: `cipher-${i}`,
          checksum: String(i).repeat(64),
          type: 'plain',
          ttl: 1,
        };
        sent.push(message);
        assert.deepEqual(await emitWithAck(a, 'private:message', message), { status: 'ok', delivered: false });
      }
      const c = s.pending(carol);
      const events = recorder(c);
      await connected(c);
      assert.ok(await eventually(() => events.some((e) => e.event === 'offline:messages:sync:completed')));
      const sync = events.filter((e) => e.event.startsWith('offline:') || e.event === 'private:message');
      assert.deepEqual(
        sync.map((e) => e.event),
        [
          'offline:messages:sync:started',
          'private:message',
          'offline:messages:sync:progress',
          'private:message',
          'offline:messages:sync:progress',
          'private:message',
          'offline:messages:sync:progress',
          'offline:messages:sync:completed',
        ],
      );
      assert.deepEqual(
        sync.filter((e) => e.event === 'private:message').map((e) => e.payload),
        sent.map((m) => ({ ...m, fromUserID: alice.id })),
      );
      assert.deepEqual(
        sync.filter((e) => e.event === 'offline:messages:sync:progress').map((e) => e.payload),
        [1, 2, 3].map((synced) => ({ synced, total: 3 })),
      );
      // Delivered once: a new connection finds nothing waiting and gets no sync at all.
      c.disconnect();
      const c2 = s.pending(carol);
      const later = recorder(c2);
      await connected(c2);
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.deepEqual(
        later.filter((e) => e.event !== 'users').map((e) => e.event),
        [],
      );
      s.close();
    });

    test('typing notices reach the recipient with the real sender, and are dropped for offline users', async () => {
      const s = session(transports);
      const a = await s.open(alice);
      const b = await s.open(bob);
      for (const event of ['private:message:typing', 'private:message:typing:stop']) {
        const got = nextEvent(b, event);
        a.emit(event, { from: alice.id, to: bob.id });
        assert.deepEqual(await got, { from: alice.id, to: bob.id });
      }
      const spoofed = nextEvent(b, 'private:message:typing');
      a.emit('private:message:typing', { from: carol.id, to: bob.id });
      assert.equal((await spoofed).from, alice.id);

      a.emit('private:message:typing', { from: alice.id, to: carol.id });
      const c = s.pending(carol);
      assert.equal(await silence(c, 'private:message:typing', 400), undefined);
      s.close();
    });

    test('call signalling: offline callee refused with USER_OFFLINE, otherwise offer, answer and hang-up relayed', async () => {
      const s = session(transports);
      const a = await s.open(alice);
      const offline = await emitWithAck(a, 'voicecall:init', {
        fromUser: alice.id,
        toUser: carol.id,
        offer: '{"type":"offer","sdp":"v=0"}',
      });
      assert.equal(offline.status, 'error');
      assert.equal(offline.err_code, 'USER_OFFLINE');

      const b = await s.open(bob);
      const offer = JSON.stringify({ type: 'offer', sdp: 'v=0\r\n' });
      const incoming = nextEvent(b, 'voicecall:init');
      assert.equal((await emitWithAck(a, 'voicecall:init', { fromUser: alice.id, toUser: bob.id, offer })).status, 'ok');
      const init = await incoming;
      assert.equal(init.fromUser, alice.id);
      assert.equal(init.offer, offer);

      const answer = JSON.stringify({ type: 'answer', sdp: 'v=0\r\n' });
      const answered = nextEvent(a, 'voicecall:recipient:answer');
      assert.equal((await emitWithAck(b, 'voicecall:answer', { fromUser: bob.id, toUser: alice.id, answer })).status, 'ok');
      assert.equal((await answered).answer, answer);

      const hungUp = nextEvent(a, 'voicecall:terminate');
      await emitWithAck(b, 'voicecall:terminate', { fromUser: bob.id, toUser: alice.id, errCode: 'WEBRTC_NOT_SUPPORTED_BY_RECIPIENT' });
      assert.equal((await hungUp).errCode, 'WEBRTC_NOT_SUPPORTED_BY_RECIPIENT');
      const hungUpPlain = nextEvent(b, 'voicecall:terminate');
      a.volatile.emit('voicecall:terminate', { fromUser: alice.id, toUser: bob.id, errCode: null });
      assert.equal((await hungUpPlain).errCode, null);

      const spoof = await emitWithAck(a, 'voicecall:init', { fromUser: carol.id, toUser: bob.id, offer });
      assert.equal(spoof.err_code, 'SENDER_MISMATCH');
      s.close();
    });
  });
}

test('a token that expires while connected closes the connection, and the reconnection is refused as expired', async () => {
  const short = await startServer({ tokenTtl: 2 });
  try {
    const user = await signUp(short, 'dora');
    const socket = short.socket(user.token, { transports: ['websocket'], reconnection: true });
    await connected(socket);
    const reason = await nextEvent(socket, 'disconnect', 6000);
    assert.equal(reason, 'transport close');
    const err = await nextEvent(socket, 'connect_error', 5000);
    assert.equal(err.data?.err_code, 'TOKEN_EXPIRED');
    socket.disconnect();
  } finally {
    await short.stop();
  }
});

test('the plain HTTP listener for an onion service serves the same API and realtime channel', async () => {
  const onion = await startServer({ torPort: 0, allowedOrigins: ['*'] });
  try {
    const user = await signUp(onion, 'olga');
    const port = onion.server.torPort;
    assert.ok(port > 0);
    const { request: httpRequest } = await import('node:http');
    const answer = await new Promise((resolve, reject) => {
      const req = httpRequest(
        {
          host: '127.0.0.1',
          port,
          method: 'POST',
          path: '/auth/login',
          headers: { 'Content-Type': 'application/json', Origin: 'http://x.onion' },
        },
        (res) => {
          let text = '';
          res.on('data', (chunk) => (text += chunk));
          res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, json: JSON.parse(text) }));
        },
      );
      req.on('error', reject);
      req.end(JSON.stringify({ username: user.username, password: user.password }));
    });
    assert.equal(answer.status, 200);
    assert.equal(answer.headers['access-control-allow-origin'], '*', 'any origin, when so configured');
    const { io: ioClient } = await import('socket.io-client');
    const socket = ioClient(`http://127.0.0.1:${port}`, {
      path: '/socket.io',
      query: { jwt: answer.json.data.token },
      reconnection: false,
      forceNew: true,
    });
    const users = nextEvent(socket, 'users');
    await connected(socket);
    assert.equal(socket.io.engine.transport.name, 'websocket');
    assert.ok((await users).some((u) => u.userID === user.id));
    socket.disconnect();
  } finally {
    await onion.stop();
  }
});
