import { CoturnSettings } from './bridge';

/** What a field holds when assets/env.js did not provide it; requests to it fail visibly. */
export const EMPTY = 'Empty';

export interface VeltoEnv {
  production: boolean;
  ApiBaseUrl: string;
  WsSocketIOUrl: string;
  AttachmentsBaseUrl: string;
  coturn: CoturnSettings | typeof EMPTY;
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : EMPTY;
}

function coturn(value: unknown): CoturnSettings | typeof EMPTY {
  if (value === null || typeof value !== 'object') {
    return EMPTY;
  }
  const { host, username, password } = value as Record<string, unknown>;
  if (typeof host !== 'string' || typeof username !== 'string' || typeof password !== 'string') {
    return EMPTY;
  }
  return { host, username, password };
}

/** Normalises what assets/env.js left on the window; tolerates a missing or partial file. */
export function readEnv(raw: unknown): VeltoEnv {
  const source = raw !== null && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  return {
    production: source['production'] === true,
    ApiBaseUrl: text(source['ApiBaseUrl']),
    WsSocketIOUrl: text(source['WsSocketIOUrl']),
    AttachmentsBaseUrl: text(source['AttachmentsBaseUrl']),
    coturn: coturn(source['coturn']),
  };
}
