import { DOCUMENT, Injectable, InjectionToken, inject } from '@angular/core';

/** The one place the session token lives: the web view's local storage. */
export const JWT_STORAGE_KEY = 'jwt';

/** Claims the page reads from the session token; the server may add others. */
export interface JwtClaims {
  /** The user's ID on the server. */
  sub?: string;
  username?: string;
  /** Expiry in whole seconds since the epoch. */
  exp?: number;
  [claim: string]: unknown;
}

/**
 * Reloads the page. A token so that tests can watch a reload instead of performing one; every
 * transition into or out of a session goes through it.
 */
export const RELOAD_PAGE = new InjectionToken<() => void>('reload the page', {
  providedIn: 'root',
  factory: () => {
    const document = inject(DOCUMENT);
    return () => document.defaultView?.location.reload();
  },
});

function decodeBase64Url(part: string): string | null {
  if (!/^[A-Za-z0-9_-]+$/.test(part) || part.length % 4 === 1) {
    return null;
  }
  const base64 = part.replace(/-/g, '+').replace(/_/g, '/');
  const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
  try {
    const binary = atob(padded);
    const bytes = Uint8Array.from(binary, (char) => char.charCodeAt(0));
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

/**
 * The payload of a compact JWT, or null when the text is not one: not three parts, a middle part
 * that is not base64url, not UTF-8 or not a JSON object. The signature is the server's business.
 */
export function decodeJwtClaims(token: string): JwtClaims | null {
  const parts = token.split('.');
  if (parts.length !== 3) {
    return null;
  }
  const json = decodeBase64Url(parts[1]);
  if (json === null) {
    return null;
  }
  try {
    const payload: unknown = JSON.parse(json);
    if (payload === null || typeof payload !== 'object' || Array.isArray(payload)) {
      return null;
    }
    return payload as JwtClaims;
  } catch {
    return null;
  }
}

/** True when `exp` is a number of seconds that lies strictly after `nowMs`; no usable `exp` is expired. */
export function isUnexpired(claims: JwtClaims, nowMs: number): boolean {
  const exp = claims.exp;
  return typeof exp === 'number' && Number.isFinite(exp) && exp * 1000 > nowMs;
}

@Injectable({ providedIn: 'root' })
export class AuthService {
  private readonly reloadPage = inject(RELOAD_PAGE);

  /** Decoded once for the life of the page: every path that installs a new token reloads it. */
  private claims: JwtClaims | null = null;

  /**
   * Without the expiry test any stored string counts, the empty one included. With it the token must
   * decode and carry an `exp` after now; a damaged token therefore counts as signed out.
   */
  isAuthenticated(checkExpiry = false): boolean {
    const token = this.getToken();
    if (token === null) {
      return false;
    }
    if (!checkExpiry) {
      return true;
    }
    const claims = token === '' ? null : decodeJwtClaims(token);
    return claims !== null && isUnexpired(claims, Date.now());
  }

  getToken(): string | null {
    return localStorage.getItem(JWT_STORAGE_KEY);
  }

  removeToken(): void {
    localStorage.removeItem(JWT_STORAGE_KEY);
  }

  /** The token's payload, or null when no token is stored or it does not decode. Never throws. */
  getJwtClaims(): JwtClaims | null {
    const token = this.getToken();
    if (token === null) {
      return null;
    }
    this.claims ??= decodeJwtClaims(token);
    return this.claims;
  }

  logout(reload = true): void {
    this.removeToken();
    if (reload) {
      this.reloadPage();
    }
  }
}
