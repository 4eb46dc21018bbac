import { HttpClient } from '@angular/common/http';
import { Injectable, inject } from '@angular/core';
import { Observable } from 'rxjs';

import { ENV } from '../core/env.token';

/**
 * The sign-in dialog's one form model, shared by both tabs and sent whole as the body of both
 * requests; the keys are filled in by a sign-up.
 */
export interface SigninModel {
  username: string | null;
  password: string | null;
  pub_key: string | null;
  server: string | null;
  ecdsaPubKey?: string;
}

@Injectable({ providedIn: 'root' })
export class AuthApiService {
  private readonly http = inject(HttpClient);
  private readonly env = inject(ENV);

  /** Answers `{data: {token}}`; a refusal carries `{message}`. The body is the server's: read it with care. */
  signin(body: SigninModel): Observable<unknown> {
    return this.http.post<unknown>(`${this.env.ApiBaseUrl}/auth/login`, body);
  }

  singup(body: SigninModel): Observable<unknown> {
    return this.http.post<unknown>(`${this.env.ApiBaseUrl}/registration`, body);
  }
}
