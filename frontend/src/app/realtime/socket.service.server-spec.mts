// The realtime client against the real reference chat server (server/), started in this process
// with certificates made by its own script. A second user speaks the same protocol through a plain
// socket.io client, and a TCP proxy between client and server stands in for a relay that goes down
// or a network that stalls.
import '@angular/compiler';
import { Injector, runInInjectionContext } from '@angular/core';
import { createHash, createHmac } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Observable, filter, firstValueFrom, take, timeout, toArray } from 'rxjs';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { AuthService } from '../auth/auth.service';
import { readEnv } from '../core/env';
import { ENV } from '../core/env.token';
import { ChatMessage, KeyReceiveResult, SOCKET_OPTIONS_OVERRIDE, SocketService, socketAddress } from './socket.service';
// @ts-expect-error the server's test helpers are plain JavaScript without typings
import { connected, nextEvent, sha512Hex, signUp, silence, startServer } from '../../../../server/test/helpers.js';

type Server = Awaited<ReturnType<typeof startServer>>;
type User = { username: string; token: string; id: string; pubKey: string; ecdsaPubKey: string };
type PlainSocket = ReturnType<Server['socket']>;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
const sha256 = (text: string) => createHash('sha256').update(text, 'utf8').digest('hex');

/** The next non-null value of a stream that satisfies `match`. */
function next<T>(stream: Observable<T | null>, match: (value: T) => boolean = () => true, ms = 5000): Promise<T> {
  return firstValueFrom(
    stream.pipe(
      filter((value): value is T => value !== null && match(value)),
      take(1),
      timeout(ms),
    ),
  );
}

// ---------------------------------------------------------------------------------------------
// The desktop bridge as the page sees it: every backend call is logged; results are per test.

const backendCalls: unknown[][] = [];
let backendResults: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
const backendHandlers = new Map<string, ((...data: unknown[]) => void)[]>();
const alertSpy = vi.fn();

function deliverBackendEvent(name: string, ...data: unknown[]): void {
  for (const handler of backendHandlers.get(name) ?? []) {
    handler(...data);
  }
}

(globalThis as Record<string, unknown>)['window'] = {
  alert: alertSpy,
  velto: {
    App: new Proxy(
      {},
      {
        get:
          (_target, method: string) =>
          (...args: unknown[]) => {
            backendCalls.push([method, ...args]);
            return (backendResults[method] ?? (async () => null))(...args);
          },
      },
    ),
    events: {
      on: (name: string, handler: (...data: unknown[]) => void) =>
        backendHandlers.set(name, [...(backendHandlers.get(name) ?? []), handler]),
      off: (name: string) => backendHandlers.delete(name),
      emit: () => {},
    },
    shell: { environment: async () => ({ buildType: 'debug', platform: 'linux', arch: 'x64' }), openURL: () => {} },
  },
};

// ---------------------------------------------------------------------------------------------
// A TCP proxy that can refuse connections (relay down) or stop passing bytes (stalled network).

interface Proxy {
  port: number;
  /** Connections accepted so far, refused ones included. */
  attempts: number;
  cut(): void;
  freeze(): void;
  open(): void;
  close(): Promise<void>;
}

async function tcpProxy(targetPort: number): Promise<Proxy> {
  const pairs = new Set<{ client: net.Socket; upstream: net.Socket }>();
  let mode: 'open' | 'refuse' | 'frozen' = 'open';
  const server = net.createServer((client) => {
    proxy.attempts++;
    if (mode !== 'open') {
      client.destroy();
      return;
    }
    const upstream = net.connect(targetPort, '127.0.0.1');
    const pair = { client, upstream };
    pairs.add(pair);
    client.pipe(upstream);
    upstream.pipe(client);
    const drop = () => {
      client.destroy();
      upstream.destroy();
      pairs.delete(pair);
    };
    for (const end of [client, upstream]) {
      end.on('error', drop);
      end.on('close', drop);
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const destroyAll = () => {
    for (const { client, upstream } of pairs) {
      client.destroy();
      upstream.destroy();
    }
    pairs.clear();
  };
  const proxy: Proxy = {
    port: (server.address() as net.AddressInfo).port,
    attempts: 0,
    cut() {
      mode = 'refuse';
      destroyAll();
    },
    freeze() {
      mode = 'frozen';
      for (const { client, upstream } of pairs) {
        client.unpipe(upstream);
        upstream.unpipe(client);
        client.pause();
        upstream.pause();
      }
    },
    open() {
      if (mode === 'frozen') {
        destroyAll();
      }
      mode = 'open';
    },
    close: () => {
      destroyAll();
      return new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
  return proxy;
}

// ---------------------------------------------------------------------------------------------

let server: Server;
let tls: { ca: Buffer; cert: Buffer; key: Buffer };
let ann: User;
let bob: User;
let cid: User;
const services: SocketService[] = [];
const plainSockets: PlainSocket[] = [];
const proxies: Proxy[] = [];
const requestListeners: ((request: { url?: string }) => void)[] = [];

beforeAll(async () => {
  server = await startServer();
  tls = {
    ca: server.ca,
    cert: fs.readFileSync(path.join(server.certDir, 'client.crt')),
    key: fs.readFileSync(path.join(server.certDir, 'client.key')),
  };
  ann = await signUp(server, 'ann');
  bob = await signUp(server, 'bob');
  cid = await signUp(server, 'cid');
});

afterAll(async () => {
  await server?.stop();
});

beforeEach(() => {
  backendCalls.length = 0;
  backendResults = {};
  backendHandlers.clear();
  alertSpy.mockReset();
});

afterEach(async () => {
  for (const service of services.splice(0)) {
    service.disconnect();
  }
  for (const socket of plainSockets.splice(0)) {
    socket.disconnect();
  }
  for (const proxy of proxies.splice(0)) {
    await proxy.close();
  }
  for (const listener of requestListeners.splice(0)) {
    server.server.httpsServer.off('request', listener);
  }
});

/** A service as the root component creates it, with the server's TLS trust laid over its settings. */
function createService(options: { port?: number; token: string | null; production?: boolean }) {
  const auth = { getToken: vi.fn(() => options.token), logout: vi.fn() };
  const injector = Injector.create({
    providers: [
      { provide: AuthService, useValue: auth },
      {
        provide: ENV,
        useValue: readEnv({ production: options.production ?? false, WsSocketIOUrl: `https://127.0.0.1:${options.port ?? server.port}` }),
      },
      { provide: SOCKET_OPTIONS_OVERRIDE, useValue: { ...tls, forceNew: true } },
    ],
  });
  const service = runInInjectionContext(injector, () => new SocketService());
  services.push(service);
  return { service, auth };
}

async function connectedService(user: User, options: { port?: number; production?: boolean } = {}) {
  const created = createService({ ...options, token: user.token });
  created.service.connect();
  await connected(created.service.socket);
  return created;
}

async function plainClient(user: User): Promise<PlainSocket> {
  const socket = server.socket(user.token);
  plainSockets.push(socket);
  await connected(socket);
  return socket;
}

async function proxyToServer(): Promise<Proxy> {
  const proxy = await tcpProxy(server.port);
  proxies.push(proxy);
  return proxy;
}

/** Resolves with the reason of the service's next disconnection. */
function nextDisconnect(service: SocketService): Promise<string> {
  return new Promise((resolve) => service.socket.once('disconnect', resolve));
}

function signToken(claims: Record<string, unknown>, secret: string): string {
  const part = (value: unknown) => Buffer.from(JSON.stringify(value)).toString('base64url');
  const unsigned = `${part({ alg: 'HS256', typ: 'JWT' })}.${part(claims)}`;
  return `${unsigned}.${createHmac('sha256', secret).update(unsigned).digest('base64url')}`;
}

/** The `jwt` query values of the realtime requests that reach the server. */
function recordTokensSeen(): string[] {
  const seen: string[] = [];
  const listener = (request: { url?: string }) => {
    const url = new URL(request.url ?? '/', 'https://127.0.0.1');
    if (url.pathname.startsWith('/socket.io/') && !url.searchParams.has('sid')) {
      seen.push(url.searchParams.get('jwt') ?? '');
    }
  };
  server.server.httpsServer.prependListener('request', listener);
  requestListeners.push(listener);
  return seen;
}

// ---------------------------------------------------------------------------------------------

describe('connection', () => {
  it('connects with a valid token on the default namespace, and upgrades to WebSocket', async () => {
    const { service, auth } = await connectedService(ann);
    expect(service.socket.connected).toBe(true);
    expect(service.socket.nsp).toBe('/');
    expect(service.socket.io.engine.transport.name).toBe('websocket');
    expect(auth.logout).not.toHaveBeenCalled();
  });

  it('stays closed until connect() is called', async () => {
    const seen = recordTokensSeen();
    const { service } = createService({ token: ann.token });
    await sleep(300);
    expect(service.socket.connected).toBe(false);
    expect(seen).toEqual([]);
  });

  it('sends the token URL-encoded in the jwt query, so a damaged value cannot alter the query', async () => {
    expect(socketAddress('http://127.0.0.1:8080', ann.token)).toBe(`http://127.0.0.1:8080?jwt=${ann.token}`);
    const seen = recordTokensSeen();
    const damaged = 'abc&EIO=3&transport=websocket';
    const { service, auth } = createService({ token: damaged });
    service.connect();
    await vi.waitFor(() => expect(auth.logout).toHaveBeenCalled(), { timeout: 5000 });
    expect(seen[0]).toBe(damaged);
    expect(auth.logout).toHaveBeenCalledWith(true);
  });

  describe('refused by the server', () => {
    const cases: { name: string; token: () => string }[] = [
      {
        name: 'an expired token (TOKEN_EXPIRED)',
        token: () => signToken({ sub: ann.id, username: ann.username, iat: 1000, exp: 2000 }, server.secret()),
      },
      {
        name: 'a token with a wrong signature (TOKEN_INVALID)',
        token: () => signToken({ sub: ann.id, username: ann.username, exp: 4_000_000_000 }, 'not the secret of this server, long enough'),
      },
      { name: 'a text that is no token (TOKEN_INVALID)', token: () => 'garbage' },
      { name: 'an empty token (TOKEN_INVALID)', token: () => '' },
    ];

    for (const c of cases) {
      it(`ends the session for ${c.name}, without retrying`, async () => {
        const seen = recordTokensSeen();
        const { service, auth } = createService({ token: c.token() });
        const errors: unknown[] = [];
        service.socket.on('connect_error', (error) => errors.push((error as { data?: unknown }).data));
        service.connect();
        await vi.waitFor(() => expect(auth.logout).toHaveBeenCalledWith(true), { timeout: 5000 });
        expect(errors[0]).toEqual({ err_code: expect.stringMatching(/^TOKEN_(EXPIRED|INVALID)$/) });
        if (c.name.includes('EXPIRED')) {
          expect(errors[0]).toEqual({ err_code: 'TOKEN_EXPIRED' });
        }
        await sleep(1800);
        expect(seen).toHaveLength(1);
        expect(service.socket.active).toBe(false);
        expect(auth.logout).toHaveBeenCalledTimes(1);
      });
    }

    it('leaves the connection closed without a word for any other refusal code', async () => {
      const seen = recordTokensSeen();
      const namespace = server.server.io.of('/');
      const refuseAll = (_socket: unknown, nextStep: (error?: Error) => void) => {
        const refusal = new Error('Banned') as Error & { data?: unknown };
        refusal.data = { err_code: 'ACCOUNT_BANNED' };
        nextStep(refusal);
      };
      namespace.use(refuseAll);
      try {
        const { service, auth } = createService({ token: ann.token });
        const refused = new Promise((resolve) => service.socket.once('connect_error', resolve));
        service.connect();
        expect(((await refused) as { data?: unknown }).data).toEqual({ err_code: 'ACCOUNT_BANNED' });
        await sleep(1800);
        expect(seen).toHaveLength(1);
        expect(service.socket.active).toBe(false);
        expect(auth.logout).not.toHaveBeenCalled();
        expect(alertSpy).not.toHaveBeenCalled();
        service.connect();
        await sleep(300);
        expect(seen).toHaveLength(1);
      } finally {
        const fns = (namespace as unknown as { _fns: unknown[] })._fns;
        fns.splice(fns.indexOf(refuseAll), 1);
      }
    });

    it('ends the session when the token expires while connected: the server closes, the retry is refused', async () => {
      const shortLived = await startServer({ tokenTtl: 2 }, { certDir: server.certDir });
      try {
        const user = await signUp(shortLived, 'eve');
        const { service, auth } = createService({ port: shortLived.port, token: user.token });
        service.connect();
        await connected(service.socket);
        const reason = await nextDisconnect(service);
        expect(reason).toBe('transport close');
        await vi.waitFor(() => expect(auth.logout).toHaveBeenCalledWith(true), { timeout: 8000 });
      } finally {
        for (const service of services.splice(0)) {
          service.disconnect();
        }
        await shortLived.stop();
      }
    });
  });

  it('keeps retrying while the relay is unreachable, and connects once it is back', async () => {
    const proxy = await proxyToServer();
    proxy.cut();
    const { service, auth } = createService({ port: proxy.port, token: ann.token });
    service.connect();
    await vi.waitFor(() => expect(proxy.attempts).toBeGreaterThanOrEqual(3), { timeout: 10_000, interval: 50 });
    expect(service.socket.active).toBe(true);
    proxy.open();
    await vi.waitFor(() => expect(service.socket.connected).toBe(true), { timeout: 8000 });
    expect(auth.logout).not.toHaveBeenCalled();
  });

  it('stays closed after the server ends the connection itself', async () => {
    const { service } = await connectedService(ann);
    const seen = recordTokensSeen();
    const disconnected = nextDisconnect(service);
    server.server.io.in(`user:${ann.id}`).disconnectSockets(true);
    expect(await disconnected).toBe('io server disconnect');
    await sleep(1800);
    expect(seen).toEqual([]);
  });

  it('disconnect() drops the error listener first and closes for good', async () => {
    const { service } = await connectedService(ann);
    const seen = recordTokensSeen();
    service.disconnect();
    expect(service.socket.listeners('connect_error')).toHaveLength(0);
    expect(service.socket.connected).toBe(false);
    service.connect();
    await sleep(1800);
    expect(seen).toEqual([]);
  });

  describe('a stalled connection ("ping timeout")', () => {
    let restore: () => void;
    beforeEach(() => {
      const opts = server.server.io.engine.opts;
      const saved = { pingInterval: opts.pingInterval, pingTimeout: opts.pingTimeout };
      opts.pingInterval = 300;
      opts.pingTimeout = 300;
      restore = () => Object.assign(opts, saved);
    });
    afterEach(() => restore());

    it('warns, then reconnects by itself outside production', async () => {
      const proxy = await proxyToServer();
      const { service, auth } = await connectedService(ann, { port: proxy.port });
      const reason = nextDisconnect(service);
      proxy.freeze();
      expect(await reason).toBe('ping timeout');
      expect(alertSpy).toHaveBeenCalledWith('Connection has been probably lost, you will be logged out');
      proxy.open();
      await vi.waitFor(() => expect(service.socket.connected).toBe(true), { timeout: 8000 });
      expect(auth.logout).not.toHaveBeenCalled();
    });

    it('warns and ends the session in production', async () => {
      const proxy = await proxyToServer();
      const { service, auth } = await connectedService(ann, { port: proxy.port, production: true });
      const reason = nextDisconnect(service);
      proxy.freeze();
      expect(await reason).toBe('ping timeout');
      expect(alertSpy).toHaveBeenCalledWith('Connection has been probably lost, you will be logged out');
      expect(auth.logout).toHaveBeenCalledWith(true);
    });
  });
});

describe('messages', () => {
  it('sends a text message with the checksum of its UTF-8 bytes and no attachment field', async () => {
    const { service } = await connectedService(ann);
    const bobSocket = await plainClient(bob);
    const arrival = nextEvent(bobSocket, 'private:message');
    const before = Date.now();
    const text = 'żółw';
    const ack = await service.sendPrivateMsg(ann.username, { userID: bob.id }, 'Q2lwaGVy', { message: text, type: 'plain', ttl: 5 });
    expect(ack).toEqual({ status: 'ok', delivered: true });

    const received = (await arrival) as ChatMessage;
    expect(received).toEqual({
      fromUser: ann.username,
      toUser: bob.id,
      timestamp: expect.any(Number),
      encrypted: 'Q2lwaGVy',
      checksum: sha256(text),
      type: 'plain',
      ttl: 5,
      fromUserID: ann.id,
    });
    expect('attachment' in received).toBe(false);
    expect(received.timestamp).toBeGreaterThanOrEqual(before);
    expect(received.timestamp).toBeLessThanOrEqual(Date.now());
  });

  it('sends an attachment message with the file name and its content type', async () => {
    const { service } = await connectedService(ann);
    const bobSocket = await plainClient(bob);
    const arrival = nextEvent(bobSocket, 'private:message');
    const attachment = `${'a'.repeat(48)}.jpg.enc`;
    await service.sendPrivateMsg(ann.username, { userID: bob.id }, 'S2V5', { message: 'file key', type: 'image/jpeg', ttl: 0, attachment });
    expect(await arrival).toMatchObject({ attachment, type: 'image/jpeg', ttl: 0, checksum: sha256('file key') });
  });

  it('reports delivered false for a recipient who is offline', async () => {
    const { service } = await connectedService(ann);
    await expect(
      service.sendPrivateMsg(ann.username, { userID: cid.id }, 'eA==', { message: 'x', type: 'plain', ttl: 1 }),
    ).resolves.toEqual({
      status: 'ok',
      delivered: false,
    });
    // Leave nothing behind for the offline-sync test.
    server.server.db.takeMessages(cid.id);
  });

  it('rejects with the whole refusal record', async () => {
    const { service } = await connectedService(ann);
    const refusal = await service
      .sendPrivateMsg('somebody-else', { userID: bob.id }, 'eA==', { message: 'x', type: 'plain', ttl: 1 })
      .catch((e: unknown) => e);
    expect(refusal).toEqual({ status: 'error', err_code: 'SENDER_MISMATCH', msg: expect.any(String) });
  });

  it('rejects with "operation has timed out" when no acknowledgement comes within 5 s', async () => {
    const proxy = await proxyToServer();
    const { service } = await connectedService(ann, { port: proxy.port });
    proxy.freeze();
    const started = Date.now();
    const error = await service
      .sendPrivateMsg(ann.username, { userID: bob.id }, 'eA==', { message: 'x', type: 'plain', ttl: 1 })
      .catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toContain('operation has timed out');
    expect(Date.now() - started).toBeGreaterThanOrEqual(4900);
  });

  it('buffers a message sent while disconnected and delivers it after a quick reconnection', async () => {
    const proxy = await proxyToServer();
    const { service } = await connectedService(ann, { port: proxy.port });
    const bobSocket = await plainClient(bob);
    const down = nextDisconnect(service);
    proxy.cut();
    await down;
    const arrival = nextEvent(bobSocket, 'private:message', 8000);
    const sending = service.sendPrivateMsg(ann.username, { userID: bob.id }, 'QnVmZmVyZWQ=', {
      message: 'buffered',
      type: 'plain',
      ttl: 1,
    });
    setTimeout(() => proxy.open(), 200);
    await expect(sending).resolves.toEqual({ status: 'ok', delivered: true });
    expect(await arrival).toMatchObject({ encrypted: 'QnVmZmVyZWQ=' });
  });

  it('drops a buffered message whose time-out passes before the reconnection: it is never sent late', async () => {
    const proxy = await proxyToServer();
    const { service } = await connectedService(ann, { port: proxy.port });
    const bobSocket = await plainClient(bob);
    const received: unknown[] = [];
    bobSocket.on('private:message', (message: unknown) => received.push(message));
    const down = nextDisconnect(service);
    proxy.cut();
    await down;
    const error = await service
      .sendPrivateMsg(ann.username, { userID: bob.id }, 'TGF0ZQ==', { message: 'late', type: 'plain', ttl: 1 })
      .catch((e: unknown) => e);
    expect((error as Error).message).toContain('operation has timed out');
    proxy.open();
    await vi.waitFor(() => expect(service.socket.connected).toBe(true), { timeout: 8000 });
    await sleep(500);
    expect(received).toEqual([]);
  });

  it('publishes received messages unchanged, and hands the last one to a late subscriber', async () => {
    const { service } = await connectedService(ann);
    const bobSocket = await plainClient(bob);
    const sent = {
      fromUser: bob.username,
      toUser: ann.id,
      timestamp: 1234,
      encrypted: 'eHl6',
      checksum: sha256('xyz'),
      type: 'plain',
      ttl: 10,
    };
    await bobSocket.timeout(5000).emitWithAck('private:message', sent);
    const message = await next(service.onMsgReceived);
    expect(message).toEqual({ ...sent, fromUserID: bob.id });
    // A component that subscribes afterwards still sees it.
    expect(await next(service.onMsgReceived, () => true, 100)).toEqual(message);
  });

  it('delivers kept messages with the offline-sync events when the user comes online', async () => {
    const bobSocket = await plainClient(bob);
    for (const text of ['first', 'second']) {
      const ack = await bobSocket.timeout(5000).emitWithAck('private:message', {
        fromUser: bob.username,
        toUser: cid.id,
        timestamp: Date.now(),
        encrypted: Buffer.from(text).toString('base64'),
        checksum: sha256(text),
        type: 'plain',
        ttl: 60,
      });
      expect(ack).toEqual({ status: 'ok', delivered: false });
    }
    const { service } = createService({ token: cid.token });
    const sync = firstValueFrom(
      service.onOfflineSync.pipe(
        filter((event) => event !== null),
        take(4),
        toArray(),
        timeout(5000),
      ),
    );
    const messages: ChatMessage[] = [];
    service.onMsgReceived.subscribe((message) => message && messages.push(message));
    service.connect();
    expect(await sync).toEqual([
      { type: 'started', payload: { total: 2 } },
      { type: 'progress', payload: { synced: 1, total: 2 } },
      { type: 'progress', payload: { synced: 2, total: 2 } },
      { type: 'completed', payload: { synced: 2, total: 2 } },
    ]);
    expect(messages.map((m) => Buffer.from(m.encrypted as string, 'base64').toString())).toEqual(['first', 'second']);
  });
});

describe('typing notices', () => {
  it('passes notices both ways while connected', async () => {
    const { service } = await connectedService(ann);
    const bobSocket = await plainClient(bob);

    const arrival = nextEvent(bobSocket, 'private:message:typing');
    await service.sendIsTyping(ann.id, bob.id);
    expect(await arrival).toEqual({ from: ann.id, to: bob.id });
    const stopArrival = nextEvent(bobSocket, 'private:message:typing:stop');
    await service.sendIsTyping(ann.id, bob.id, true);
    expect(await stopArrival).toEqual({ from: ann.id, to: bob.id });

    bobSocket.emit('private:message:typing', { from: bob.id, to: ann.id });
    expect(await next(service.onIsTypingReceived)).toEqual({ from: bob.id, started: true });
    bobSocket.emit('private:message:typing:stop', { from: bob.id, to: ann.id });
    expect(await next(service.onIsTypingReceived, (e) => 'stopped' in e)).toEqual({ from: bob.id, stopped: true });
  });

  it('loses a notice sent while disconnected instead of delivering it later', async () => {
    const proxy = await proxyToServer();
    const { service } = await connectedService(ann, { port: proxy.port });
    const bobSocket = await plainClient(bob);
    const terminations: unknown[] = [];
    bobSocket.on('voicecall:terminate', (payload: unknown) => terminations.push(payload));
    const down = nextDisconnect(service);
    proxy.cut();
    await down;
    await service.sendIsTyping(ann.id, bob.id);
    // Call termination is volatile as well; its acknowledgement can then only time out.
    const started = Date.now();
    const termination = service.terminateVoiceCall(ann.id, bob.id).catch((e: unknown) => e);
    // Reconnect while the library's new transport is already writable: nothing may be sent late.
    proxy.open();
    await vi.waitFor(() => expect(service.socket.connected).toBe(true), { timeout: 8000 });
    expect(await silence(bobSocket, 'private:message:typing', 800)).toBeUndefined();
    expect(terminations).toEqual([]);
    const error = await termination;
    expect((error as Error).message).toContain('operation has timed out');
    expect(Date.now() - started).toBeGreaterThanOrEqual(14_900);
    expect(terminations).toEqual([]);
    // The connection itself works: a notice sent now arrives.
    const arrival = nextEvent(bobSocket, 'private:message:typing');
    await service.sendIsTyping(ann.id, bob.id);
    expect(await arrival).toEqual({ from: ann.id, to: bob.id });
  });
});

describe('key exchange', () => {
  it('stores the keys of a user who exchanged keys with us and publishes the result', async () => {
    const { service } = await connectedService(ann);
    const bobSocket = await plainClient(bob);
    const ack = await bobSocket.timeout(5000).emitWithAck('exchange:keys', { fromUserID: bob.id, toHash: sha512Hex(ann.pubKey) });
    expect(ack).toMatchObject({ status: 'ok', userID: ann.id });

    expect(await next(service.onKeyReceived)).toEqual({ status: 'ok', userID: bob.id, username: bob.username, key: bob.pubKey });
    expect(backendCalls).toEqual([
      ['SavePublicKey', bob.username, bob.pubKey, bob.id],
      ['SaveEcdsaPublicKey', bob.username, bob.ecdsaPubKey],
    ]);
  });

  it('exchangeKeys resolves with the other user keys and reaches the other user', async () => {
    const { service } = await connectedService(ann);
    const bobSocket = await plainClient(bob);
    const arrival = nextEvent(bobSocket, 'key:receive');
    const ack = await service.exchangeKeys({
      fromUserID: ann.id,
      fromUsername: ann.username,
      fromPubKey: ann.pubKey,
      fromECDSAPubKey: ann.ecdsaPubKey,
      toHash: sha512Hex(bob.pubKey).toUpperCase(),
    });
    expect(ack).toEqual({ status: 'ok', userID: bob.id, username: bob.username, key: bob.pubKey, ecdsaPubKey: bob.ecdsaPubKey });
    expect(await arrival).toEqual({ userID: ann.id, username: ann.username, key: ann.pubKey, ecdsaPubKey: ann.ecdsaPubKey });
  });

  it('exchangeKeys rejects with the refusal for an unknown ID', async () => {
    const { service } = await connectedService(ann);
    const refusal = await service
      .exchangeKeys({ fromUserID: ann.id, fromUsername: ann.username, fromPubKey: '', fromECDSAPubKey: '', toHash: 'f'.repeat(128) })
      .catch((e: unknown) => e);
    expect(refusal).toEqual({ status: 'error', err_code: 'USER_NOT_FOUND', msg: expect.any(String) });
  });

  const saveFailures: { name: string; fail: string; code: string; calls: string[] }[] = [
    { name: 'the RSA key', fail: 'SavePublicKey', code: 'CANNOT_SAVE_PUBLIC_KEY', calls: ['SavePublicKey'] },
    { name: 'the ECDH key', fail: 'SaveEcdsaPublicKey', code: 'CANNOT_SAVE_EC_PUBLIC_KEY', calls: ['SavePublicKey', 'SaveEcdsaPublicKey'] },
  ];
  for (const f of saveFailures) {
    it(`publishes ${f.code} when ${f.name} cannot be stored`, async () => {
      backendResults[f.fail] = () => Promise.reject(`cannot write the key of ${bob.username}`);
      const { service } = await connectedService(ann);
      const bobSocket = await plainClient(bob);
      await bobSocket.timeout(5000).emitWithAck('exchange:keys', { toHash: sha512Hex(ann.pubKey) });
      const result = await next(service.onKeyReceived);
      expect(result).toEqual({
        status: 'error',
        err_code: f.code,
        msg: `cannot write the key of ${bob.username}`,
        username: bob.username,
        key: bob.pubKey,
      });
      expect(backendCalls.map((call) => call[0])).toEqual(f.calls);
    });
  }

  const incomplete: { name: string; payload: unknown }[] = [
    { name: 'without ecdsaPubKey', payload: { userID: 'u', username: 'bob', key: 'K' } },
    { name: 'with an empty username', payload: { userID: 'u', username: '', key: 'K', ecdsaPubKey: 'E' } },
    { name: 'with a key that is no text', payload: { userID: 'u', username: 'bob', key: 42, ecdsaPubKey: 'E' } },
    { name: 'with a null payload', payload: null },
    { name: 'with a text payload', payload: 'keys' },
  ];
  for (const c of incomplete) {
    it(`publishes MISSING_KEY_DATA for a key:receive ${c.name} and stores nothing`, async () => {
      const { service } = await connectedService(ann);
      server.server.io.to(`user:${ann.id}`).emit('key:receive', c.payload);
      const result: KeyReceiveResult = await next(service.onKeyReceived);
      expect(result).toEqual({ status: 'error', err_code: 'MISSING_KEY_DATA', msg: 'username or keys are empty' });
      expect(backendCalls).toEqual([]);
    });
  }
});

describe('calls', () => {
  it('relays offers, answers and terminations in both directions', async () => {
    const { service } = await connectedService(ann);
    const bobSocket = await plainClient(bob);

    const offer = nextEvent(bobSocket, 'voicecall:init');
    await expect(service.initiateVoiceCall(ann.id, bob.id, { offer: '{"type":"offer"}' })).resolves.toMatchObject({ status: 'ok' });
    expect(await offer).toEqual({ fromUser: ann.id, toUser: bob.id, offer: '{"type":"offer"}' });

    const terminate = nextEvent(bobSocket, 'voicecall:terminate');
    await expect(service.terminateVoiceCall(ann.id, bob.id, 'WEBRTC_NOT_SUPPORTED_BY_RECIPIENT')).resolves.toMatchObject({ status: 'ok' });
    expect(await terminate).toMatchObject({ errCode: 'WEBRTC_NOT_SUPPORTED_BY_RECIPIENT' });

    await bobSocket.timeout(5000).emitWithAck('voicecall:init', { fromUser: bob.id, toUser: ann.id, offer: 'O' });
    expect(await next(service.onIncomingCallEvent)).toEqual({ fromUser: bob.id, toUser: ann.id, offer: 'O' });
    await bobSocket.timeout(5000).emitWithAck('voicecall:answer', { fromUser: bob.id, toUser: ann.id, answer: 'A' });
    expect(await next(service.onIncomingCallAnswerEvent)).toMatchObject({ answer: 'A' });
    await bobSocket.timeout(5000).emitWithAck('voicecall:terminate', { fromUser: bob.id, toUser: ann.id, errCode: null });
    expect(await next(service.onTerminateCallEvent)).toMatchObject({ errCode: null });

    const answer = nextEvent(bobSocket, 'voicecall:recipient:answer');
    await service.answerVoiceCall(ann.id, bob.id, 'ANSWER');
    expect(await answer).toMatchObject({ answer: 'ANSWER' });
  });

  it('rejects a call to an offline user with USER_OFFLINE', async () => {
    const { service } = await connectedService(ann);
    const refusal = await service.initiateVoiceCall(ann.id, cid.id, { offer: 'O' }).catch((e: unknown) => e);
    expect(refusal).toEqual({ status: 'error', err_code: 'USER_OFFLINE', msg: expect.any(String) });
  });
});

describe('malformed events from the server', () => {
  it('ignores payloads it cannot use and keeps working', async () => {
    const { service } = await connectedService(ann);
    const failures: unknown[] = [];
    const onError = (error: unknown) => failures.push(error);
    process.on('uncaughtException', onError);
    process.on('unhandledRejection', onError);
    try {
      const room = server.server.io.to(`user:${ann.id}`);
      const events = [
        'private:message',
        'private:message:typing',
        'private:message:typing:stop',
        'voicecall:init',
        'voicecall:recipient:answer',
        'voicecall:terminate',
      ];
      for (const payload of [null, 'text', 7, [], true]) {
        for (const event of events) {
          room.emit(event, payload);
        }
      }
      room.emit('private:message:typing', {});
      room.emit('private:message:typing:stop', { from: '' });
      room.emit('offline:messages:sync:started');
      await sleep(300);
      expect(service.onIsTypingReceived.value).toBeNull();
      expect(service.onIncomingCallEvent.value).toBeNull();
      expect(service.onIncomingCallAnswerEvent.value).toBeNull();
      expect(service.onTerminateCallEvent.value).toBeNull();
      expect(service.onMsgReceived.value).toBeNull();
      // Sync events pass their payload on unread, whatever it is.
      expect(service.onOfflineSync.value).toEqual({ type: 'started', payload: undefined });

      room.emit('private:message:typing', { from: bob.id, to: ann.id });
      expect(await next(service.onIsTypingReceived)).toEqual({ from: bob.id, started: true });
      expect(failures).toEqual([]);
    } finally {
      process.off('uncaughtException', onError);
      process.off('unhandledRejection', onError);
    }
  });
});

describe('download progress', () => {
  it('publishes the backend progress events and filters them by file name', async () => {
    const { service } = createService({ token: ann.token });
    service.connect();
    const forA = firstValueFrom(service.filteredDownloadEvents('a.enc').pipe(take(2), toArray(), timeout(2000)));
    deliverBackendEvent('app:download:progress', { filename: 'b.enc', progress: 10 });
    deliverBackendEvent('app:download:progress', { filename: 'a.enc', progress: 40 });
    deliverBackendEvent('app:download:progress', null);
    deliverBackendEvent('app:download:progress', { filename: 'a.enc', progress: 'lots' });
    deliverBackendEvent('app:download:progress', { filename: 'b.enc', progress: 20 });
    deliverBackendEvent('app:download:progress', { filename: 'a.enc', progress: 100 });
    expect(await forA).toEqual([
      { filename: 'a.enc', progress: 40 },
      { filename: 'a.enc', progress: 100 },
    ]);
    expect(service.onDownloadProgress.value).toEqual({ filename: 'a.enc', progress: 100 });
  });
});
