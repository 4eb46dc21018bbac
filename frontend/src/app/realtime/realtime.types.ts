/**
 * One chat message. The first group of fields travels in "private:message"; the second exists only
 * in this client's memory. A received record keeps whatever further fields the server added.
 */
export interface ChatMessage {
  /** The sender's user name. */
  fromUser: string;
  /** On the wire the recipient's user ID; in the sender's own copy the recipient's user name. */
  toUser: string;
  /** Send time in ms since the epoch, from the sender's clock; the message's identity in a conversation. */
  timestamp: number;
  /** RSA-OAEP ciphertext as Base64; null in the sender's own copy. */
  encrypted: string | null;
  /** sha256Hex of the plaintext; null in the sender's own copy. */
  checksum: string | null;
  /** "plain", or the attachment's content type. */
  type: string;
  /** Self-destruct time in minutes; 0 means "on server restart". */
  ttl: number;
  /** The server's file name of an encrypted attachment; then the text is the file key. */
  attachment?: string;

  fromSelf?: boolean;
  delivered?: boolean;
  message?: string;
  expired?: boolean;
  deleted?: boolean;

  [field: string]: unknown;
}

/** What the composer hands over for sending. */
export interface OutgoingMessage {
  message: string;
  type: string;
  ttl: number;
  attachment?: string | null;
}

/** The recipient of a message: only its user ID goes on the wire. */
export interface MessageRecipient {
  userID: string;
}

export type KeyReceiveErrorCode = 'MISSING_KEY_DATA' | 'CANNOT_SAVE_PUBLIC_KEY' | 'CANNOT_SAVE_EC_PUBLIC_KEY';

export type KeyReceiveResult =
  | { status: 'ok'; userID: string; username: string; key: string }
  | { status: 'error'; err_code: 'MISSING_KEY_DATA'; msg: string }
  | { status: 'error'; err_code: 'CANNOT_SAVE_PUBLIC_KEY' | 'CANNOT_SAVE_EC_PUBLIC_KEY'; msg: string; username: string; key: string };

export type TypingEvent = { from: string; started: true } | { from: string; stopped: true };

export interface OfflineSyncEvent {
  type: 'started' | 'progress' | 'completed';
  payload: unknown;
}

export interface DownloadProgressEvent {
  filename: string;
  /** Whole percentage. */
  progress: number;
}

export interface KeyExchangeRequest {
  /** The user's ID (`sub` claim). */
  fromUserID: string;
  fromUsername: string;
  /** The user's RSA public key text. */
  fromPubKey: string;
  /** The user's ECDH public key text. */
  fromECDSAPubKey: string;
  /** The other user's ID as pasted: the public-key checksum its client shows. */
  toHash: string;
}

/** The other user's keys, as the server acknowledges a key exchange. */
export interface KeyExchangeAck {
  username: string;
  key: string;
  ecdsaPubKey: string;
  userID: string;
  [field: string]: unknown;
}

export interface MessageAck {
  delivered: boolean;
  [field: string]: unknown;
}

/** A refusal as the server acknowledges it; an acknowledged operation rejects with this whole record. */
export interface AckRefusal {
  status: 'error';
  msg?: string;
  err_code?: string;
  [field: string]: unknown;
}

/** Acknowledgement of a call event; refusals carry e.g. err_code "USER_OFFLINE". */
export type CallAck = Record<string, unknown>;

export const USER_OFFLINE = 'USER_OFFLINE';
export const WEBRTC_NOT_SUPPORTED_BY_RECIPIENT = 'WEBRTC_NOT_SUPPORTED_BY_RECIPIENT';
