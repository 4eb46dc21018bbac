import { HttpClient, provideHttpClient, withInterceptorsFromDi } from '@angular/common/http';
import { HttpTestingController, provideHttpClientTesting } from '@angular/common/http/testing';
import { DOCUMENT } from '@angular/core';
import { TestBed } from '@angular/core/testing';

import { readEnv } from '../core/env';
import { ENV } from '../core/env.token';
import { AuthApiService } from './auth-api.service';
import { JWT_STORAGE_KEY } from './auth.service';
import { makeJwt } from './testing/jwt';
import { provideTokenAttachment } from './token-attachment';

const env = readEnv({ production: false, ApiBaseUrl: 'http://127.0.0.1:8080', WsSocketIOUrl: 'http://127.0.0.1:8080' });
const TOKEN = makeJwt({ sub: 'u1', username: 'ann', exp: 4_000_000_000 });
const EXPIRED = makeJwt({ sub: 'u1', username: 'ann', exp: 1 });

/** The page as the desktop window serves it: its own scheme and host; and as a plain http page. */
const PAGES = [
  { name: 'velto://app', location: { origin: 'velto://app', host: 'app' } },
  { name: 'http://localhost:4200', location: { origin: 'http://localhost:4200', host: 'localhost:4200' } },
];

for (const page of PAGES) {
  describe(`token attachment on a page at ${page.name}`, () => {
    let http: HttpClient;
    let backend: HttpTestingController;

    beforeEach(() => {
      localStorage.clear();
      TestBed.configureTestingModule({
        providers: [
          provideHttpClient(withInterceptorsFromDi()),
          provideHttpClientTesting(),
          provideTokenAttachment(),
          { provide: ENV, useValue: env },
          { provide: DOCUMENT, useValue: { location: page.location, cookie: '' } },
        ],
      });
      http = TestBed.inject(HttpClient);
      backend = TestBed.inject(HttpTestingController);
    });

    afterEach(() => {
      backend.verify();
      localStorage.clear();
    });

    function authorizationOf(send: () => void, url: string): string | null {
      send();
      const request = backend.expectOne(url);
      const header = request.request.headers.get('Authorization');
      request.flush({});
      return header;
    }

    const requests: { name: string; stored: string | null; url: string; method: 'GET' | 'POST'; header: string | null }[] = [
      { name: 'dictionary with a token', stored: TOKEN, url: './assets/i18n/en.json', method: 'GET', header: `Bearer ${TOKEN}` },
      {
        name: 'dictionary with an expired token',
        stored: EXPIRED,
        url: './assets/i18n/it.json',
        method: 'GET',
        header: `Bearer ${EXPIRED}`,
      },
      { name: 'dictionary without a token', stored: null, url: './assets/i18n/en.json', method: 'GET', header: null },
      { name: 'dictionary with an empty token', stored: '', url: './assets/i18n/en.json', method: 'GET', header: null },
      {
        name: 'same host, absolute address',
        stored: TOKEN,
        url: `${page.location.origin}/assets/i18n/pl.json`,
        method: 'GET',
        header: `Bearer ${TOKEN}`,
      },
      { name: 'other host on a standard port', stored: TOKEN, url: 'https://example.org/x', method: 'GET', header: null },
      { name: 'other host on port 80', stored: TOKEN, url: 'http://example.org:80/x', method: 'GET', header: null },
    ];

    for (const r of requests) {
      it(`${r.name}: ${r.header === null ? 'no header' : 'Bearer header'}`, () => {
        if (r.stored !== null) {
          localStorage.setItem(JWT_STORAGE_KEY, r.stored);
        }
        const send = () => (r.method === 'GET' ? http.get(r.url) : http.post(r.url, {})).subscribe();
        expect(authorizationOf(send, r.url)).toBe(r.header);
      });
    }

    it('never sends the token with sign-in or registration to the relay', () => {
      localStorage.setItem(JWT_STORAGE_KEY, TOKEN);
      const api = TestBed.inject(AuthApiService);
      const model = { username: 'ann', password: 'secret', pub_key: null, server: 'https://localhost:8443' };
      expect(authorizationOf(() => api.signin(model).subscribe(), 'http://127.0.0.1:8080/auth/login')).toBeNull();
      expect(authorizationOf(() => api.singup(model).subscribe(), 'http://127.0.0.1:8080/registration')).toBeNull();
    });
  });
}
