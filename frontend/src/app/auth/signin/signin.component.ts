import { HttpErrorResponse } from '@angular/common/http';
import { Component, NgZone, OnDestroy, OnInit, QueryList, ViewChildren, ViewEncapsulation, inject } from '@angular/core';
import { MatDialogRef } from '@angular/material/dialog';
import { MatTab } from '@angular/material/tabs';
import { firstValueFrom } from 'rxjs';

import { callBackend, onBackendEvent } from '../../core/backend';
import { AppRecord } from '../../core/bridge';
import { ENV } from '../../core/env.token';
import { LoaderService } from '../../core/loader/loader.service';
import { ONLOAD_EVENT } from '../../core/page-start';
import { settlePair } from '../../core/settle-pair';
import { SnackbarService, toastText } from '../../core/snackbar.service';
import { AuthApiService, SigninModel } from '../auth-api.service';
import { JWT_STORAGE_KEY, RELOAD_PAGE, decodeJwtClaims } from '../auth.service';

export const SIGNIN_FAILED = 'Error pleasy retry again later';
export const TOR_REQUIRED = 'To connect to this server you have to install TOR on your PC';
export const ACCOUNT_CREATED = 'You account has been created now you can sign in and start chats with your friends';
export const NO_SESSION_TOKEN = 'The server did not send a session token, please retry later';
export const TOR_DOWNLOAD_PAGE = 'https://www.torproject.org/download/';
export const SIGNUP_MIN_PASSWORD = 10;

/** One entry of the server catalogue as the dialog lists it. */
export interface ServerOption {
  Host: string;
  Alias: string;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The catalogue entries of an application record that name a host; anything else is left out. */
export function serverOptions(record: unknown): ServerOption[] {
  const servers = isRecord(record) ? record['servers'] : undefined;
  if (!Array.isArray(servers)) {
    return [];
  }
  const options: ServerOption[] = [];
  for (const entry of servers) {
    if (isRecord(entry) && typeof entry['Host'] === 'string' && entry['Host'] !== '') {
      const alias = entry['Alias'];
      options.push({ Host: entry['Host'], Alias: typeof alias === 'string' ? alias : entry['Host'] });
    }
  }
  return options;
}

/** The `message` of a refusal's body, when the server sent one. */
export function serverMessage(error: unknown): string | null {
  const body = error instanceof HttpErrorResponse ? error.error : undefined;
  const message = isRecord(body) ? body['message'] : undefined;
  return typeof message === 'string' && message.trim() !== '' ? message : null;
}

/** The session token of a sign-in answer: `data.token`, and only when it is a decodable JWT. */
export function sessionToken(body: unknown): string | null {
  const data = isRecord(body) ? body['data'] : undefined;
  const token = isRecord(data) ? data['token'] : undefined;
  return typeof token === 'string' && decodeJwtClaims(token) !== null ? token : null;
}

@Component({
  selector: 'signin',
  standalone: false,
  templateUrl: './signin.component.html',
  styleUrl: './signin.component.scss',
  // The dialog's surface lies outside this view; its background is set through the panel class.
  encapsulation: ViewEncapsulation.None,
})
export class SigninComponent implements OnInit, OnDestroy {
  private readonly api = inject(AuthApiService);
  private readonly loader = inject(LoaderService);
  private readonly snackbar = inject(SnackbarService);
  private readonly zone = inject(NgZone);
  private readonly env = inject(ENV);
  private readonly reloadPage = inject(RELOAD_PAGE);
  private readonly dialogRef = inject<MatDialogRef<SigninComponent>>(MatDialogRef, { optional: true });

  @ViewChildren(MatTab) private tabs?: QueryList<MatTab>;

  readonly minPasswordLength = SIGNUP_MIN_PASSWORD;

  model: SigninModel = { username: null, password: null, pub_key: null, server: null };
  servers: ServerOption[] = [];
  selectedTab = 0;
  /** An onion server has been chosen in this dialog. */
  isTorRequired = false;
  /** Answer of the last Tor installation check. */
  isTorInstalled = false;

  private destroyed = false;
  private busy = false;
  /** Numbers the server choices, so that a slow check of an earlier choice cannot save over a later one. */
  private choice = 0;

  ngOnInit(): void {
    // The list is there from the start; the default choice waits for the next state from the backend.
    this.servers = serverOptions(window.APP_STATE);
    onBackendEvent(ONLOAD_EVENT, (record: AppRecord) => this.zone.run(() => this.onAppState(record)));
  }

  ngOnDestroy(): void {
    // The bridge keeps handlers for the life of the page; this one goes quiet instead.
    this.destroyed = true;
  }

  private onAppState(record: AppRecord): void {
    if (this.destroyed) {
      return;
    }
    this.servers = serverOptions(record);
    if (!this.model.server) {
      const config = isRecord(record) ? record.config : undefined;
      const host = isRecord(config) ? config['ServerHost'] : undefined;
      if (typeof host === 'string' && host !== '') {
        this.model.server = host;
        void this.chooseServer(host);
      }
    }
  }

  /** Saves the chosen server at once, so the relay forwards the next request to it. */
  async chooseServer(host: string): Promise<void> {
    const choice = ++this.choice;
    const onion = host.includes('.onion');
    if (onion) {
      this.isTorRequired = true;
      const [error, installed] = await settlePair(callBackend<boolean>('IsPackageInstalled', 'tor'));
      if (choice !== this.choice) {
        return;
      }
      this.isTorInstalled = !error && installed === true;
      if (!this.isTorInstalled) {
        this.snackbar.openError(TOR_REQUIRED);
        return;
      }
    }
    const [saveError] = await settlePair(callBackend('SaveSettingValue', 'ServerHost', host));
    if (saveError) {
      this.snackbar.openError(toastText(saveError));
      return;
    }
    if (onion && choice === this.choice) {
      const [torError] = await settlePair(callBackend('SaveSettingBoolValue', 'TorIsEnabled', true));
      if (torError) {
        this.snackbar.openError(toastText(torError));
      }
    }
  }

  openTorDownload(event?: Event): void {
    event?.preventDefault();
    const configured = (this.env as unknown as Record<string, unknown>)['TorDownloadUrl'];
    const url = typeof configured === 'string' && configured !== '' ? configured : TOR_DOWNLOAD_PAGE;
    try {
      window.velto?.shell?.openURL(url);
    } catch (error) {
      this.snackbar.openError(toastText(error));
    }
  }

  async signin(): Promise<void> {
    if (this.busy) {
      return;
    }
    this.busy = true;
    try {
      await this.runSignin();
    } finally {
      this.busy = false;
    }
  }

  async signup(): Promise<void> {
    if (this.busy) {
      return;
    }
    this.busy = true;
    try {
      if (await this.runSignup()) {
        // The new account signs in without a second click.
        await this.runSignin();
      }
    } finally {
      this.busy = false;
    }
  }

  private async runSignin(): Promise<void> {
    this.loader.show('Signing in...');
    const [error, body] = await settlePair(firstValueFrom(this.api.signin(this.model)));
    if (error) {
      this.loader.hide();
      this.snackbar.openError(serverMessage(error) ?? SIGNIN_FAILED);
      return;
    }
    const token = sessionToken(body);
    if (token === null) {
      this.loader.hide();
      this.snackbar.openError(NO_SESSION_TOKEN);
      return;
    }
    localStorage.setItem(JWT_STORAGE_KEY, token);
    this.loader.hide();
    this.dialogRef?.close();
    this.reloadPage();
  }

  /** True when the account exists now. Every failure removes the overlay and says why. */
  private async runSignup(): Promise<boolean> {
    this.loader.show('Signing up...');
    const fail = (error: unknown): false => {
      this.loader.hide();
      this.snackbar.openError(toastText(error));
      return false;
    };

    const [generateError] = await settlePair(callBackend('GenerateRsaKeyPair'));
    if (generateError) {
      return fail(generateError);
    }
    const [rsaError, rsaPublicKey] = await settlePair(callBackend<string>('ReadRsaPubKeyToString'));
    if (rsaError) {
      return fail(rsaError);
    }
    const [ecdhError, ecdhPublicKey] = await settlePair(callBackend<string>('ReadECDHKeys'));
    if (ecdhError) {
      return fail(ecdhError);
    }
    this.model.pub_key = rsaPublicKey ?? null;
    this.model.ecdsaPubKey = ecdhPublicKey;

    const [signupError] = await settlePair(firstValueFrom(this.api.singup(this.model)));
    if (signupError) {
      return fail(serverMessage(signupError) ?? SIGNIN_FAILED);
    }
    this.loader.hide();
    this.selectTab('signin');
    this.snackbar.openSuccess(ACCOUNT_CREATED);
    return true;
  }

  private selectTab(label: string): void {
    const index = this.tabs?.toArray().findIndex((tab) => tab.textLabel === label) ?? -1;
    if (index >= 0) {
      this.selectedTab = index;
    }
  }
}
