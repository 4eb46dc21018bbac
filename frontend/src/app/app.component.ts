import { DOCUMENT } from '@angular/common';
import { ApplicationRef, Component, DestroyRef, Injector, NgZone, OnInit, inject } from '@angular/core';
import { OverlayRef, createGlobalPositionStrategy, createOverlayRef } from '@angular/cdk/overlay';
import { ComponentPortal } from '@angular/cdk/portal';
import { MatDialog, MatDialogRef } from '@angular/material/dialog';
import { MatIconRegistry } from '@angular/material/icon';
import { DomSanitizer } from '@angular/platform-browser';
import { TranslateService } from '@ngx-translate/core';
import { Subscription } from 'rxjs';

import { AuthService } from './auth/auth.service';
import { SigninComponent } from './auth/signin/signin.component';
import { callBackend, emitBackendEvent, onBackendEvent } from './core/backend';
import { EventBusService } from './core/event-bus.service';
import { escapeHtml } from './core/escape-html';
import { LANGUAGES, configuredLanguage } from './core/i18n/languages';
import { IdleWatchService } from './core/idle-watch';
import { LoaderService } from './core/loader/loader.service';
import { LockscreenComponent } from './core/lockscreen/lockscreen.component';
import { settlePair } from './core/settle-pair';
import { SocketService } from './realtime/socket.service';
import { ConfirmationDialogComponent, ConfirmationDialogData } from './shared/confirmation-dialog/confirmation-dialog.component';

export const SIGNIN_DIALOG_CONFIG = {
  width: '500px',
  autoFocus: false,
  closeOnNavigation: true,
  disableClose: true,
  panelClass: ['signin-dialog', 'with-header-dialog'],
} as const;

export const TLS_WARNING_TITLE = 'Connection with server will be closed';
export const OFFLINE_SYNC_LABEL = 'Syncing messages...';
/** The sync overlay stays this long after the last message arrived, so that the count can be read. */
export const OFFLINE_SYNC_HIDE_DELAY_MS = 1000;

export const NAMED_ICONS: ReadonlyArray<readonly [string, string]> = [
  ['github', '/assets/icons/github.svg'],
  ['qrcode_scan', '/assets/icons/qrcode-scan.svg'],
];

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** The text a "velto:tls:error" payload gives to the warning, or null for a payload of another shape. */
export function tlsErrorText(payload: unknown): string | null {
  if (!isRecord(payload)) {
    return null;
  }
  const { message, err_code: code } = payload;
  if (typeof message === 'string' && message.trim() !== '') {
    return message;
  }
  if (typeof code === 'string' && code.trim() !== '') {
    return code;
  }
  return null;
}

/**
 * The root view. It wires what lives as long as the page: idle reporting, the session start, the
 * visibility report, and the backend events for logout, screen lock and TLS failures.
 */
@Component({
  selector: 'app-root, #app',
  standalone: false,
  template: `<router-outlet /><loader-overlay />`,
})
export class AppComponent implements OnInit {
  private readonly zone = inject(NgZone);
  private readonly appRef = inject(ApplicationRef);
  private readonly injector = inject(Injector);
  private readonly document = inject(DOCUMENT);
  private readonly destroyRef = inject(DestroyRef);
  private readonly dialog = inject(MatDialog);
  private readonly translate = inject(TranslateService);
  private readonly auth = inject(AuthService);
  private readonly socket = inject(SocketService);
  private readonly loader = inject(LoaderService);
  private readonly eventBus = inject(EventBusService);
  private readonly idleWatch = inject(IdleWatchService);

  private lockOverlay: OverlayRef | null = null;
  private tlsWarning: MatDialogRef<ConfirmationDialogComponent, unknown> | null = null;
  private offlineSyncHide: ReturnType<typeof setTimeout> | null = null;

  constructor() {
    const icons = inject(MatIconRegistry);
    const sanitizer = inject(DomSanitizer);
    for (const [name, url] of NAMED_ICONS) {
      icons.addSvgIcon(name, sanitizer.bypassSecurityTrustResourceUrl(url));
    }
    this.translate.addLangs([...LANGUAGES]);
    this.translate.use(configuredLanguage(window.APP_STATE?.config?.['Language']));
  }

  ngOnInit(): void {
    this.startIdleDetection();
    this.startSession();
    this.followVisibility();
    this.on('app:logout', () => this.logoutOnShutdown());
    this.on('app:screen:lock', () => this.lockScreen());
    this.on('app:screen:unlock', () => this.unlockScreen());
    this.on('velto:tls:error', (payload: unknown) => this.warnAboutTls(payload));
    this.followOfflineSync();
  }

  private startIdleDetection(): void {
    const lockSettings = window.APP_STATE?.config?.['LockScreenConfig'];
    const period = isRecord(lockSettings) ? lockSettings['InactivityPeriod'] : undefined;
    const started = this.idleWatch.start(period, () => void settlePair(callBackend('RestartInactivityCheck')));
    if (!started) {
      console.log('[idle] no inactivity period: user activity is not reported for this page');
    }
  }

  private startSession(): void {
    if (this.auth.isAuthenticated(true)) {
      this.socket.connect();
      void settlePair(callBackend('SetIsAuthenticated'));
      return;
    }
    this.dialog.open(SigninComponent, { ...SIGNIN_DIALOG_CONFIG, panelClass: [...SIGNIN_DIALOG_CONFIG.panelClass] });
  }

  private followVisibility(): void {
    const onChange = () => {
      const visible = this.document.visibilityState === 'visible';
      window.isInForeground = visible;
      emitBackendEvent('app:foreground', { isInForeground: visible });
      this.eventBus.isForeground.next(visible);
      if (visible) {
        // Views that skipped updates while hidden are brought up to date at once.
        this.appRef.tick();
        this.idleWatch.rewatch();
      }
    };
    this.document.addEventListener('visibilitychange', onChange);
    this.destroyRef.onDestroy(() => this.document.removeEventListener('visibilitychange', onChange));
  }

  /** Backend events arrive from the bridge's transport; handle them inside the zone, and never let one throw. */
  private on(name: string, handler: (payload: unknown) => void): void {
    onBackendEvent(name, (payload?: unknown) =>
      this.zone.run(() => {
        try {
          handler(payload);
        } catch (error) {
          console.error(`[events] handling "${name}" failed`, error);
        }
      }),
    );
  }

  private logoutOnShutdown(): void {
    this.auth.logout(false);
    this.socket.disconnect();
  }

  private lockScreen(): void {
    if (this.lockOverlay) {
      return;
    }
    const overlay = createOverlayRef(this.injector, {
      positionStrategy: createGlobalPositionStrategy(this.injector).centerHorizontally().centerVertically(),
      hasBackdrop: true,
      panelClass: 'lockscreen-overlay',
      backdropClass: 'lockscreen-overlay-backdrop',
      disposeOnNavigation: false,
    });
    overlay.attach(new ComponentPortal(LockscreenComponent, null, this.injector));
    this.lockOverlay = overlay;
  }

  private unlockScreen(): void {
    this.lockOverlay?.dispose();
    this.lockOverlay = null;
    this.idleWatch.rewatch();
  }

  private warnAboutTls(payload: unknown): void {
    const reason = tlsErrorText(payload);
    if (reason === null || this.tlsWarning || !this.auth.isAuthenticated()) {
      return;
    }
    const data: ConfirmationDialogData = {
      title: TLS_WARNING_TITLE,
      desc: `<div class="box warning">Due to: ${escapeHtml(reason)}</div>`,
      buttons: [{ label: 'OK', returnValue: true }],
      hasCloseBtn: false,
    };
    const dialogRef = this.dialog.open(ConfirmationDialogComponent, { data });
    this.tlsWarning = dialogRef;
    dialogRef.afterClosed().subscribe(() => {
      this.tlsWarning = null;
      this.auth.logout(true);
      this.socket.disconnect();
      void settlePair(callBackend('Logout'));
    });
  }

  private followOfflineSync(): void {
    const subscription: Subscription = this.socket.onOfflineSync.subscribe((event: unknown) => {
      if (!isRecord(event)) {
        return;
      }
      const payload = event['payload'];
      switch (event['type']) {
        case 'started':
          this.cancelOfflineSyncHide();
          this.loader.show(OFFLINE_SYNC_LABEL);
          break;
        case 'progress':
          if (isRecord(payload) && typeof payload['synced'] === 'number' && payload['synced'] === payload['total']) {
            this.hideOfflineSyncSoon();
          }
          break;
        case 'completed':
          this.hideOfflineSyncSoon();
          break;
      }
    });
    this.destroyRef.onDestroy(() => {
      subscription.unsubscribe();
      this.cancelOfflineSyncHide();
    });
  }

  private hideOfflineSyncSoon(): void {
    this.cancelOfflineSyncHide();
    this.offlineSyncHide = setTimeout(() => {
      this.offlineSyncHide = null;
      this.loader.hide();
    }, OFFLINE_SYNC_HIDE_DELAY_MS);
  }

  private cancelOfflineSyncHide(): void {
    if (this.offlineSyncHide !== null) {
      clearTimeout(this.offlineSyncHide);
      this.offlineSyncHide = null;
    }
  }
}
