import { Server } from 'socket.io';
import { keyHash } from './accounts.js';
import { TokenError } from './tokens.js';
import { log } from './log.js';

const MAX_TEXT = 64 * 1024; // an RSA-4096 ciphertext is under 1 KiB of Base64
const MAX_SDP = 256 * 1024;
const MAILBOX_LIMIT = 1000;
const MAX_TIMER = 2 ** 31 - 1;

const room = (userId) => `user:${userId}`;
const isText = (value, max) => typeof value === 'string' && value.length > 0 && value.length <= max;
const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const refuse = (errCode, msg) => ({ status: 'error', err_code: errCode, msg });

export function createRealtime({ httpsServer, db, tokens, store, allowedOrigins, now }) {
  const anyOrigin = allowedOrigins.includes('*');
  const io = new Server(httpsServer, {
    path: '/socket.io',
    serveClient: false,
    cors: { origin: anyOrigin ? '*' : allowedOrigins, methods: ['GET', 'POST'] },
    // Browsers send Origin on every request, WebSocket upgrades included, and the page's own
    // is the only one allowed. Programs that send none (scripts, tests) are judged by the token.
    allowRequest: (req, callback) => {
      const origin = req.headers.origin;
      callback(null, origin === undefined || anyOrigin || allowedOrigins.includes(origin));
    },
  });

  // userID -> { username, sockets: Set of socket ids }
  const online = new Map();

  function isOnline(userId) {
    return online.has(userId);
  }

  function onlineList() {
    return [...online].map(([userID, entry]) => ({ userID, username: entry.username }));
  }

  function emitToUser(userId, event, payload) {
    io.to(room(userId)).emit(event, payload);
  }

  io.use((socket, next) => {
    try {
      const claims = tokens.verify(socket.handshake.query.jwt);
      const user = db.userById(claims.sub);
      if (!user) throw new TokenError('TOKEN_INVALID', 'Unknown user');
      socket.data.user = { id: user.id, username: user.username };
      socket.data.exp = claims.exp;
      next();
    } catch (err) {
      const code = err instanceof TokenError ? err.code : 'TOKEN_INVALID';
      const refusal = new Error(err instanceof TokenError ? err.message : 'Token invalid');
      refusal.data = { err_code: code };
      next(refusal);
    }
  });

  io.on('connection', (socket) => {
    const user = socket.data.user;
    socket.join(room(user.id));
    const entry = online.get(user.id) ?? { username: user.username, sockets: new Set() };
    const first = entry.sockets.size === 0;
    entry.sockets.add(socket.id);
    online.set(user.id, entry);
    log('realtime', `user ${user.id} connected (${entry.sockets.size} connection(s))`);
    if (first) socket.broadcast.emit('user connected', { userID: user.id });
    socket.emit('users', onlineList());

    armExpiry(socket);
    deliverPendingKeys(socket);
    syncOfflineMessages(socket);

    on(socket, 'get:users:online', () => socket.emit('users', onlineList()));
    on(socket, 'exchange:keys', (payload, ack) => ack(exchangeKeys(user, payload)));
    on(socket, 'private:message', (payload, ack) => ack(privateMessage(user, payload)));
    on(socket, 'private:message:typing', (payload) => typing(user, 'private:message:typing', payload));
    on(socket, 'private:message:typing:stop', (payload) => typing(user, 'private:message:typing:stop', payload));
    on(socket, 'voicecall:init', (payload, ack) =>
      ack(relayCall(user, payload, 'offer', 'voicecall:init', (p) => ({ fromUser: user.id, toUser: p.toUser, offer: p.offer }))),
    );
    on(socket, 'voicecall:answer', (payload, ack) =>
      ack(
        relayCall(user, payload, 'answer', 'voicecall:recipient:answer', (p) => ({
          fromUser: user.id,
          toUser: p.toUser,
          answer: p.answer,
        })),
      ),
    );
    on(socket, 'voicecall:terminate', (payload, ack) => ack(terminateCall(user, payload)));

    socket.on('disconnect', (reason) => {
      clearTimeout(socket.data.expiryTimer);
      const current = online.get(user.id);
      if (!current) return;
      current.sockets.delete(socket.id);
      log('realtime', `user ${user.id} disconnected: ${reason}`);
      if (current.sockets.size === 0) {
        online.delete(user.id);
        io.emit('user disconnected', { userID: user.id });
      }
    });
  });

  // Wraps a handler: the acknowledgement becomes optional for the caller, and an unexpected
  // fault becomes a refusal instead of a dropped event.
  function on(socket, event, handler) {
    socket.on(event, (...args) => {
      const ack = typeof args[args.length - 1] === 'function' ? args.pop() : () => {};
      try {
        handler(args[0], ack);
      } catch (err) {
        log('realtime', `${event} failed: ${err.message}`);
        ack(refuse('INTERNAL_ERROR', 'The server could not handle this request'));
      }
    });
  }

  // A token that expires while its connection is open: the transport is closed, the client
  // reconnects by itself with the same token and is then refused with "TOKEN_EXPIRED".
  function armExpiry(socket) {
    const wait = socket.data.exp * 1000 - now();
    socket.data.expiryTimer = setTimeout(
      () => {
        if (socket.data.exp * 1000 <= now()) {
          log('realtime', `token of user ${socket.data.user.id} expired, closing its connection`);
          socket.conn.close();
        } else {
          armExpiry(socket);
        }
      },
      Math.min(Math.max(wait, 0) + 50, MAX_TIMER),
    );
    socket.data.expiryTimer.unref?.();
  }

  function keysOf(user) {
    return { userID: user.id, username: user.username, key: user.pub_key, ecdsaPubKey: user.ecdsa_pub_key };
  }

  function deliverPendingKeys(socket) {
    for (const from of db.takePendingKeys(socket.data.user.id)) socket.emit('key:receive', keysOf(from));
  }

  function syncOfflineMessages(socket) {
    const messages = db.takeMessages(socket.data.user.id);
    if (messages.length === 0) return;
    const total = messages.length;
    socket.emit('offline:messages:sync:started', { total });
    messages.forEach((message, index) => {
      socket.emit('private:message', message);
      socket.emit('offline:messages:sync:progress', { synced: index + 1, total });
    });
    socket.emit('offline:messages:sync:completed', { synced: total, total });
    log('realtime', `delivered ${total} kept message(s) to user ${socket.data.user.id}`);
  }

  // The requester's keys come from its account, not from the payload: they are the keys the
  // other user's hash lookup refers to, and a client that has just signed up does not know its
  // new public key text yet.
  function exchangeKeys(user, payload) {
    if (!isRecord(payload) || typeof payload.toHash !== 'string' || payload.toHash.trim() === '') {
      return refuse('MISSING_KEY_DATA', 'The ID of the user to connect with is missing');
    }
    if (payload.fromUserID !== undefined && payload.fromUserID !== user.id) {
      return refuse('SENDER_MISMATCH', 'fromUserID is not the signed-in user');
    }
    const hash = payload.toHash.replace(/\s+/g, '').toLowerCase();
    const other = /^[0-9a-f]{128}$/.test(hash) ? db.userByKeyHash(hash) : undefined;
    if (!other) return refuse('USER_NOT_FOUND', 'No user has this ID');
    if (other.id === user.id) return refuse('SELF_EXCHANGE', 'This is your own ID');
    const me = db.userById(user.id);
    if (isOnline(other.id)) {
      emitToUser(other.id, 'key:receive', keysOf(me));
    } else {
      db.addPendingKey(other.id, me.id, now());
    }
    log('realtime', `user ${user.id} exchanged keys with user ${other.id}`);
    return { status: 'ok', ...keysOf(other) };
  }

  function privateMessage(user, payload) {
    if (!isRecord(payload)) return refuse('INVALID_MESSAGE', 'A message record is expected');
    if (payload.fromUser !== user.username) return refuse('SENDER_MISMATCH', 'fromUser is not the signed-in user');
    if (!isText(payload.toUser, 128)) return refuse('INVALID_MESSAGE', 'toUser is missing');
    if (!isText(payload.encrypted, MAX_TEXT)) return refuse('INVALID_MESSAGE', 'encrypted is missing or too long');
    if (payload.attachment !== undefined && !isText(payload.attachment, 256)) {
      return refuse('INVALID_MESSAGE', 'attachment must be a file name');
    }
    if (JSON.stringify(payload).length > 2 * MAX_TEXT) return refuse('INVALID_MESSAGE', 'The message is too long');
    const recipient = db.userById(payload.toUser);
    if (!recipient) return refuse('USER_NOT_FOUND', 'No user has this ID');
    // Sending an attachment to a user is what lets that user download it.
    if (payload.attachment !== undefined) store.grant(payload.attachment, user.id, recipient.id);
    const message = { ...payload, fromUserID: user.id };
    if (isOnline(recipient.id)) {
      emitToUser(recipient.id, 'private:message', message);
      return { status: 'ok', delivered: true };
    }
    if (db.countMessages(recipient.id) >= MAILBOX_LIMIT) {
      return refuse('MAILBOX_FULL', 'Too many messages are waiting for this user');
    }
    db.insertMessage(recipient.id, message, now());
    return { status: 'ok', delivered: false };
  }

  function typing(user, event, payload) {
    if (!isRecord(payload) || !isText(payload.to, 128) || !isOnline(payload.to)) return;
    emitToUser(payload.to, event, { from: user.id, to: payload.to });
  }

  function relayCall(user, payload, field, event, build) {
    if (!isRecord(payload) || !isText(payload.toUser, 128)) return refuse('INVALID_CALL', 'toUser is missing');
    if (payload.fromUser !== undefined && payload.fromUser !== user.id) {
      return refuse('SENDER_MISMATCH', 'fromUser is not the signed-in user');
    }
    if (!isText(payload[field], MAX_SDP)) return refuse('INVALID_CALL', `${field} is missing or too long`);
    if (!isOnline(payload.toUser)) return refuse('USER_OFFLINE', 'The user is offline');
    emitToUser(payload.toUser, event, build(payload));
    return { status: 'ok', delivered: true };
  }

  function terminateCall(user, payload) {
    if (!isRecord(payload) || !isText(payload.toUser, 128)) return refuse('INVALID_CALL', 'toUser is missing');
    if (payload.fromUser !== undefined && payload.fromUser !== user.id) {
      return refuse('SENDER_MISMATCH', 'fromUser is not the signed-in user');
    }
    const errCode = typeof payload.errCode === 'string' && payload.errCode.length <= 64 ? payload.errCode : null;
    if (!isOnline(payload.toUser)) return { status: 'ok', delivered: false };
    emitToUser(payload.toUser, 'voicecall:terminate', { fromUser: user.id, toUser: payload.toUser, errCode });
    return { status: 'ok', delivered: true };
  }

  return { io, emitToUser };
}
