import { Injectable, InjectionToken, NgZone, inject } from '@angular/core';
import { BehaviorSubject, Observable, filter } from 'rxjs';
import { ManagerOptions, Socket, SocketOptions, io } from 'socket.io-client';

import { AuthService } from '../auth/auth.service';
import { callBackend, onBackendEvent } from '../core/backend';
import { ENV } from '../core/env.token';
import { settlePair } from '../core/settle-pair';
import { sha256Hex } from '../core/sha256-hex';
import {
  ChatMessage,
  DownloadProgressEvent,
  KeyExchangeAck,
  KeyExchangeRequest,
  KeyReceiveResult,
  MessageAck,
  MessageRecipient,
  OfflineSyncEvent,
  OutgoingMessage,
  TypingEvent,
} from './realtime.types';

export * from './realtime.types';

export type SocketSettings = Partial<ManagerOptions & SocketOptions>;

/** How the page's one connection behaves; see the event table for what travels over it. */
export const SOCKET_SETTINGS: Readonly<SocketSettings> = {
  autoConnect: false,
  reconnection: true,
  reconnectionAttempts: Infinity,
  reconnectionDelay: 1000,
  reconnectionDelayMax: 5000,
  randomizationFactor: 0.5,
  timeout: 20000,
  path: '/socket.io',
  transports: ['polling', 'websocket'],
};

/**
 * Options laid over the settings above. The page never provides it; programs that reach a server
 * directly instead of through the relay (tests under Node) pass their TLS trust this way.
 */
export const SOCKET_OPTIONS_OVERRIDE = new InjectionToken<SocketSettings>('socket options override');

export const ACK_TIMEOUT_MS = {
  exchangeKeys: 10000,
  privateMessage: 5000,
  voiceCall: 15000,
} as const;

export const CONNECTION_LOST_ALERT = 'Connection has been probably lost, you will be logged out';
export const MISSING_KEY_DATA_MSG = 'username or keys are empty';
export const DOWNLOAD_PROGRESS_EVENT = 'app:download:progress';

const TOKEN_REFUSALS: ReadonlySet<unknown> = new Set(['TOKEN_EXPIRED', 'TOKEN_INVALID']);

/**
 * The connection address. The token is URL-encoded: a real JWT (base64url and dots) comes out
 * unchanged, while a damaged stored value cannot add or change query parameters.
 */
export function socketAddress(baseUrl: string, token: string | null): string {
  return `${baseUrl}?jwt=${encodeURIComponent(token ?? '')}`;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function nonEmptyText(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

/** The bridge rejects with plain text; anything else is turned into readable text. */
function errorText(error: unknown): string {
  if (typeof error === 'string') {
    return error;
  }
  if (error instanceof Error) {
    return error.message || String(error);
  }
  return String(error);
}

/**
 * The page's one realtime connection: its address carries the session token fixed at creation,
 * it connects when told to, sends the client's events with their acknowledgement time-outs and
 * publishes the server's events as streams. Every stream starts with null; consumers skip it.
 */
@Injectable({ providedIn: 'root' })
export class SocketService {
  private readonly auth = inject(AuthService);
  private readonly env = inject(ENV);
  private readonly zone = inject(NgZone, { optional: true });

  /** The connection itself; other components listen on it for presence and upload events. */
  readonly socket: Socket;

  readonly onKeyReceived = new BehaviorSubject<KeyReceiveResult | null>(null);
  readonly onMsgReceived = new BehaviorSubject<ChatMessage | null>(null);
  readonly onIsTypingReceived = new BehaviorSubject<TypingEvent | null>(null);
  readonly onIncomingCallEvent = new BehaviorSubject<Record<string, unknown> | null>(null);
  readonly onIncomingCallAnswerEvent = new BehaviorSubject<Record<string, unknown> | null>(null);
  readonly onTerminateCallEvent = new BehaviorSubject<Record<string, unknown> | null>(null);
  readonly onOfflineSync = new BehaviorSubject<OfflineSyncEvent | null>(null);
  readonly onDownloadProgress = new BehaviorSubject<DownloadProgressEvent | null>(null);

  private started = false;
  private closed = false;

  constructor() {
    const overrides = inject(SOCKET_OPTIONS_OVERRIDE, { optional: true }) ?? {};
    this.socket = io(socketAddress(this.env.WsSocketIOUrl, this.auth.getToken()), { ...SOCKET_SETTINGS, ...overrides });
  }

  /** Opens the connection once; a service that has been closed stays closed for the page's life. */
  connect(): void {
    if (this.started || this.closed) {
      return;
    }
    this.started = true;
    const socket = this.socket;
    socket.connect();
    socket.on('connect_error', this.onConnectError);
    socket.on('disconnect', this.onDisconnect);
    socket.on('key:receive', (payload: unknown) => void this.receiveKeys(payload));
    socket.on('private:message', (payload: unknown) => {
      if (isRecord(payload)) {
        this.onMsgReceived.next(payload as ChatMessage);
      }
    });
    socket.on('private:message:typing', (payload: unknown) => this.receiveTyping(payload, false));
    socket.on('private:message:typing:stop', (payload: unknown) => this.receiveTyping(payload, true));
    onBackendEvent(DOWNLOAD_PROGRESS_EVENT, (payload: unknown) => this.inZone(() => this.receiveDownloadProgress(payload)));
    for (const type of ['started', 'progress', 'completed'] as const) {
      socket.on(`offline:messages:sync:${type}`, (payload: unknown) => this.onOfflineSync.next({ type, payload }));
    }
    this.relayCallEvent('voicecall:init', this.onIncomingCallEvent);
    this.relayCallEvent('voicecall:recipient:answer', this.onIncomingCallAnswerEvent);
    this.relayCallEvent('voicecall:terminate', this.onTerminateCallEvent);
  }

  /** Closes the connection for good. The error listener goes first, so the close itself reports nothing. */
  disconnect(): void {
    this.closed = true;
    this.socket.off('connect_error', this.onConnectError);
    this.socket.disconnect();
  }

  exchangeKeys(request: KeyExchangeRequest): Promise<KeyExchangeAck> {
    return this.emitAcknowledged<KeyExchangeAck>('exchange:keys', request, ACK_TIMEOUT_MS.exchangeKeys);
  }

  async sendPrivateMsg(fromUsername: string, recipient: MessageRecipient, encrypted: string, model: OutgoingMessage): Promise<MessageAck> {
    const checksum = await sha256Hex(model.message);
    const payload: ChatMessage = {
      fromUser: fromUsername,
      toUser: recipient.userID,
      timestamp: Date.now(),
      encrypted,
      checksum,
      type: model.type,
      ttl: model.ttl,
    };
    if (model.attachment) {
      payload.attachment = model.attachment;
    }
    return this.emitAcknowledged<MessageAck>('private:message', payload, ACK_TIMEOUT_MS.privateMessage);
  }

  /** Typing notices are volatile: one that cannot go out at once is dropped, never sent late. */
  sendIsTyping(from: string, to: string, stop = false): Promise<void> {
    if (this.canWriteVolatile()) {
      this.socket.volatile.emit(stop ? 'private:message:typing:stop' : 'private:message:typing', { from, to });
    }
    return Promise.resolve();
  }

  /** The server answers with "users". */
  sendGetOnlineUsers(): Promise<void> {
    this.socket.emit('get:users:online');
    return Promise.resolve();
  }

  initiateVoiceCall(from: string, to: string, extra: Record<string, unknown> = {}): Promise<Record<string, unknown>> {
    return this.emitAcknowledged('voicecall:init', { fromUser: from, toUser: to, ...extra }, ACK_TIMEOUT_MS.voiceCall);
  }

  answerVoiceCall(from: string, to: string, answer: string): Promise<Record<string, unknown>> {
    return this.emitAcknowledged('voicecall:answer', { fromUser: from, toUser: to, answer }, ACK_TIMEOUT_MS.voiceCall);
  }

  terminateVoiceCall(from: string, to: string, errCode: string | null = null): Promise<Record<string, unknown>> {
    return this.emitAcknowledged('voicecall:terminate', { fromUser: from, toUser: to, errCode }, ACK_TIMEOUT_MS.voiceCall, true);
  }

  filteredDownloadEvents(filename: string): Observable<DownloadProgressEvent> {
    return this.onDownloadProgress.pipe(filter((event): event is DownloadProgressEvent => event !== null && event.filename === filename));
  }

  /**
   * Settles the same way for every acknowledged event: a time-out ("operation has timed out") or a
   * lost connection rejects with that error, a refusal (`status` "error") with the whole record.
   * A normal emission made while disconnected waits in the send buffer; if its time-out passes
   * first the library takes it out, so it is never sent late.
   */
  private async emitAcknowledged<T>(event: string, payload: unknown, timeoutMs: number, volatile = false): Promise<T> {
    if (volatile && !this.canWriteVolatile()) {
      // Dropped: no acknowledgement can come, so it fails as the library fails a discarded one.
      await new Promise((resolve) => setTimeout(resolve, timeoutMs));
      throw new Error('operation has timed out');
    }
    const target = volatile ? this.socket.volatile : this.socket;
    const ack: unknown = await target.timeout(timeoutMs).emitWithAck(event, payload);
    if (isRecord(ack) && ack['status'] === 'error') {
      throw ack;
    }
    return ack as T;
  }

  /**
   * The library drops a volatile packet only when the transport cannot write. While reconnecting,
   * the new transport may already be writable before the namespace is connected, and the library
   * would buffer the packet and send it late; a notice that late is wrong, so it is dropped here.
   */
  private canWriteVolatile(): boolean {
    return this.socket.connected;
  }

  private readonly onConnectError = (error: unknown): void => {
    const data = isRecord(error) ? error['data'] : undefined;
    const code = isRecord(data) ? data['err_code'] : undefined;
    if (TOKEN_REFUSALS.has(code)) {
      this.closed = true;
      this.socket.disconnect();
      this.auth.logout(true);
      return;
    }
    // A refusal by the server ends the socket (the library never retries it) and is left closed
    // without a word; trouble below the protocol leaves it active, retrying with its delays.
    if (!this.socket.active) {
      this.closed = true;
    }
  };

  private readonly onDisconnect = (reason: unknown): void => {
    if (reason !== 'ping timeout') {
      return;
    }
    if (typeof window !== 'undefined' && typeof window.alert === 'function') {
      window.alert(CONNECTION_LOST_ALERT);
    }
    // Outside production the connection is left to come back by itself, which helps debugging.
    if (this.env.production) {
      this.auth.logout(true);
    }
  };

  private async receiveKeys(payload: unknown): Promise<void> {
    const fields = isRecord(payload) ? payload : {};
    const userID = nonEmptyText(fields['userID']);
    const username = nonEmptyText(fields['username']);
    const key = nonEmptyText(fields['key']);
    const ecdsaPubKey = nonEmptyText(fields['ecdsaPubKey']);
    if (userID === null || username === null || key === null || ecdsaPubKey === null) {
      this.onKeyReceived.next({ status: 'error', err_code: 'MISSING_KEY_DATA', msg: MISSING_KEY_DATA_MSG });
      return;
    }
    const [rsaError] = await settlePair(callBackend('SavePublicKey', username, key, userID));
    if (rsaError) {
      this.onKeyReceived.next({ status: 'error', err_code: 'CANNOT_SAVE_PUBLIC_KEY', msg: errorText(rsaError), username, key });
      return;
    }
    const [ecdhError] = await settlePair(callBackend('SaveEcdsaPublicKey', username, ecdsaPubKey));
    if (ecdhError) {
      this.onKeyReceived.next({ status: 'error', err_code: 'CANNOT_SAVE_EC_PUBLIC_KEY', msg: errorText(ecdhError), username, key });
      return;
    }
    this.onKeyReceived.next({ status: 'ok', userID, username, key });
  }

  private receiveTyping(payload: unknown, stopped: boolean): void {
    const from = isRecord(payload) ? nonEmptyText(payload['from']) : null;
    if (from === null) {
      return;
    }
    this.onIsTypingReceived.next(stopped ? { from, stopped: true } : { from, started: true });
  }

  private receiveDownloadProgress(payload: unknown): void {
    if (!isRecord(payload)) {
      return;
    }
    const { filename, progress } = payload;
    if (typeof filename === 'string' && typeof progress === 'number' && Number.isFinite(progress)) {
      this.onDownloadProgress.next({ filename, progress });
    }
  }

  private relayCallEvent(event: string, stream: BehaviorSubject<Record<string, unknown> | null>): void {
    this.socket.on(event, (payload: unknown) => {
      if (isRecord(payload)) {
        stream.next(payload);
      }
    });
  }

  /** Backend events may arrive outside the framework's zone; the views that show them need it. */
  private inZone(run: () => void): void {
    if (this.zone) {
      this.zone.run(run);
    } else {
      run();
    }
  }
}
