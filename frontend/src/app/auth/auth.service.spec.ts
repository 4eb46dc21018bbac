import { TestBed } from '@angular/core/testing';

import { AuthService, JWT_STORAGE_KEY, RELOAD_PAGE, decodeJwtClaims } from './auth.service';
import { base64Url, makeJwt } from './testing/jwt';

// A whole second, so that a token can expire exactly "now".
const NOW_MS = 1_700_000_000_000;
const NOW_S = NOW_MS / 1000;

describe('AuthService', () => {
  let auth: AuthService;
  let reload: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW_MS);
    reload = vi.fn();
    TestBed.configureTestingModule({ providers: [{ provide: RELOAD_PAGE, useValue: reload }] });
    auth = TestBed.inject(AuthService);
  });

  afterEach(() => {
    vi.useRealTimers();
    localStorage.clear();
  });

  describe('session state of a stored value', () => {
    const cases: { name: string; stored: string | null; signedIn: boolean; valid: boolean; claims: object | null }[] = [
      { name: 'no token', stored: null, signedIn: false, valid: false, claims: null },
      { name: 'empty string', stored: '', signedIn: true, valid: false, claims: null },
      {
        name: 'no exp claim',
        stored: makeJwt({ sub: 'u1', username: 'ann' }),
        signedIn: true,
        valid: false,
        claims: { sub: 'u1', username: 'ann' },
      },
      {
        name: 'exp equal to now',
        stored: makeJwt({ sub: 'u1', exp: NOW_S }),
        signedIn: true,
        valid: false,
        claims: { sub: 'u1', exp: NOW_S },
      },
      {
        name: 'exp one second ahead',
        stored: makeJwt({ sub: 'u1', exp: NOW_S + 1 }),
        signedIn: true,
        valid: true,
        claims: { sub: 'u1', exp: NOW_S + 1 },
      },
      { name: 'exp a day ago', stored: makeJwt({ exp: NOW_S - 86400 }), signedIn: true, valid: false, claims: { exp: NOW_S - 86400 } },
      {
        name: 'exp as text',
        stored: makeJwt({ exp: String(NOW_S + 3600) }),
        signedIn: true,
        valid: false,
        claims: { exp: String(NOW_S + 3600) },
      },
      {
        name: 'two parts',
        stored: `${base64Url('{}')}.${base64Url(JSON.stringify({ exp: NOW_S + 60 }))}`,
        signedIn: true,
        valid: false,
        claims: null,
      },
      { name: 'four parts', stored: `${makeJwt({ exp: NOW_S + 60 })}.x`, signedIn: true, valid: false, claims: null },
      { name: 'payload not JSON', stored: `x.${base64Url('not json')}.y`, signedIn: true, valid: false, claims: null },
      { name: 'payload not base64url', stored: 'x.a*b.y', signedIn: true, valid: false, claims: null },
      { name: 'payload not UTF-8', stored: `x.${btoa('\xff\xfe').replace(/=+$/, '')}.y`, signedIn: true, valid: false, claims: null },
      { name: 'payload a JSON array', stored: `x.${base64Url('[1,2]')}.y`, signedIn: true, valid: false, claims: null },
      { name: 'payload JSON null', stored: `x.${base64Url('null')}.y`, signedIn: true, valid: false, claims: null },
      { name: 'the text "undefined"', stored: 'undefined', signedIn: true, valid: false, claims: null },
    ];

    for (const c of cases) {
      it(`${c.name}: signed in ${c.signedIn}, valid ${c.valid}`, () => {
        if (c.stored !== null) {
          localStorage.setItem(JWT_STORAGE_KEY, c.stored);
        }
        expect(auth.isAuthenticated()).toBe(c.signedIn);
        expect(auth.isAuthenticated(true)).toBe(c.valid);
        expect(auth.getToken()).toBe(c.stored);
        expect(auth.getJwtClaims()).toEqual(c.claims);
      });
    }
  });

  it('counts an expiry within the current second as passed', () => {
    vi.setSystemTime(NOW_MS + 500);
    localStorage.setItem(JWT_STORAGE_KEY, makeJwt({ exp: NOW_S }));
    expect(auth.isAuthenticated(true)).toBe(false);
    localStorage.setItem(JWT_STORAGE_KEY, makeJwt({ exp: NOW_S + 1 }));
    expect(auth.isAuthenticated(true)).toBe(true);
  });

  it('decodes claims as UTF-8 JSON', () => {
    expect(decodeJwtClaims(makeJwt({ sub: 'id-1', username: 'Zoë 𝄞 Łukasz', exp: 1 }))).toEqual({
      sub: 'id-1',
      username: 'Zoë 𝄞 Łukasz',
      exp: 1,
    });
  });

  it('decodes the claims once and keeps them, but gives null once the token is gone', () => {
    localStorage.setItem(JWT_STORAGE_KEY, makeJwt({ sub: 'first', username: 'ann' }));
    const first = auth.getJwtClaims();
    expect(first).toEqual({ sub: 'first', username: 'ann' });

    localStorage.setItem(JWT_STORAGE_KEY, makeJwt({ sub: 'second', username: 'bob' }));
    expect(auth.getJwtClaims()).toBe(first);

    auth.removeToken();
    expect(auth.getJwtClaims()).toBeNull();
  });

  it('logout removes the token and reloads the page unless asked not to', () => {
    localStorage.setItem(JWT_STORAGE_KEY, makeJwt({ exp: NOW_S + 60 }));
    auth.logout(false);
    expect(localStorage.getItem(JWT_STORAGE_KEY)).toBeNull();
    expect(reload).not.toHaveBeenCalled();

    localStorage.setItem(JWT_STORAGE_KEY, makeJwt({ exp: NOW_S + 60 }));
    auth.logout();
    expect(localStorage.getItem(JWT_STORAGE_KEY)).toBeNull();
    expect(reload).toHaveBeenCalledTimes(1);
  });
});
