import { HTTP_INTERCEPTORS } from '@angular/common/http';
import { EnvironmentProviders, inject, makeEnvironmentProviders } from '@angular/core';
import { JWT_OPTIONS, JwtConfig, JwtHelperService, JwtInterceptor } from '@auth0/angular-jwt';

import { AuthService } from './auth.service';

/**
 * How the session token rides on HTTP requests. The library's interceptor attaches it to requests
 * for the page's own host, and to hosts whose "name[:port]" equals an allowed entry. The one entry
 * is "*", which it compares as plain text, so no real host matches: in effect only the page's own
 * assets (the dictionaries) carry the header, never the relay's sign-in and registration calls.
 * An expired token is attached all the same; the server decides.
 */
export function tokenAttachmentConfig(getToken: () => string | null): JwtConfig {
  return {
    tokenGetter: () => getToken(),
    headerName: 'Authorization',
    authScheme: 'Bearer ',
    allowedDomains: ['*'],
    disallowedRoutes: [],
    throwNoTokenError: false,
    skipWhenExpired: false,
  };
}

/**
 * Registers the token interceptor. It is a DI interceptor, so the application's HttpClient must be
 * provided with `withInterceptorsFromDi()`.
 */
export function provideTokenAttachment(): EnvironmentProviders {
  return makeEnvironmentProviders([
    {
      provide: JWT_OPTIONS,
      useFactory: () => {
        const auth = inject(AuthService);
        return tokenAttachmentConfig(() => auth.getToken());
      },
    },
    JwtHelperService,
    { provide: HTTP_INTERCEPTORS, useClass: JwtInterceptor, multi: true },
  ]);
}
