import { OverlayContainer } from '@angular/cdk/overlay';
import { provideHttpClientTesting, HttpTestingController } from '@angular/common/http/testing';
import { ApplicationRef, NgZone } from '@angular/core';
import { ComponentFixture, TestBed } from '@angular/core/testing';
import { MatDialog } from '@angular/material/dialog';
import { MatIconRegistry } from '@angular/material/icon';
import { Idle } from '@ng-idle/core';
import { TranslateLoader, TranslateService } from '@ngx-translate/core';
import { BehaviorSubject, of } from 'rxjs';

import { AppComponent, SIGNIN_DIALOG_CONFIG } from './app.component';
import { AppModule } from './app.module';
import { AuthService } from './auth/auth.service';
import { SigninComponent } from './auth/signin/signin.component';
import { AppRecord } from './core/bridge';
import { EventBusService } from './core/event-bus.service';
import { IdleWatchService } from './core/idle-watch';
import { LoaderService, LoaderState } from './core/loader/loader.service';
import { FakeBridge, fakeBridge, installBridge } from './core/testing/fake-bridge';
import { escapeKey } from './core/testing/keys';
import { OfflineSyncEvent } from './realtime/realtime.types';
import { SocketService } from './realtime/socket.service';

/** The parts of AuthService the root component uses; the token is a flag here. */
class FakeAuth {
  token: string | null = 'token';
  unexpired = true;
  readonly calls: string[] = [];
  isAuthenticated(checkExpiry = false): boolean {
    return this.token !== null && (!checkExpiry || this.unexpired);
  }
  getToken(): string | null {
    return this.token;
  }
  logout(reload = true): void {
    this.calls.push(`logout(${reload})`);
    this.token = null;
  }
}

class FakeSocket {
  readonly onOfflineSync = new BehaviorSubject<OfflineSyncEvent | null>(null);
  constructor(private readonly calls: string[]) {}
  connect(): void {
    this.calls.push('connect');
  }
  disconnect(): void {
    this.calls.push('disconnect');
  }
}

function appRecord(config: Record<string, unknown>): AppRecord {
  return { config: { Language: 'en', LockScreenConfig: { InactivityPeriod: 10 }, ...config } };
}

function setVisibility(state: DocumentVisibilityState): void {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

function mouseMove(x: number, y: number): MouseEvent {
  const event = new MouseEvent('mousemove', { bubbles: true });
  Object.defineProperty(event, 'movementX', { get: () => x });
  Object.defineProperty(event, 'movementY', { get: () => y });
  return event;
}

function storageChange(key: string): StorageEvent {
  return new StorageEvent('storage', { key, newValue: 'x' });
}

describe('AppComponent', () => {
  let bridge: FakeBridge;
  let restoreBridge: () => void;
  let auth: FakeAuth;
  let socket: FakeSocket;
  let fixture: ComponentFixture<AppComponent>;
  let container: HTMLElement;

  // Inside the zone, as the page's own passes run, so that nested zone entries do not tick again.
  const tick = () => TestBed.inject(NgZone).run(() => TestBed.inject(ApplicationRef).tick());

  function configure(config: Record<string, unknown> = {}): void {
    window.APP_STATE = appRecord(config);
    bridge = fakeBridge({ UnlockScreen: () => true });
    restoreBridge = installBridge(bridge);
    auth = new FakeAuth();
    socket = new FakeSocket(auth.calls);
    TestBed.configureTestingModule({
      imports: [AppModule],
      providers: [
        provideHttpClientTesting(),
        { provide: AuthService, useValue: auth },
        { provide: SocketService, useValue: socket },
        { provide: TranslateLoader, useValue: { getTranslation: () => of({}) } },
      ],
    });
    container = TestBed.inject(OverlayContainer).getContainerElement();
  }

  function create(): void {
    fixture = TestBed.createComponent(AppComponent);
    fixture.detectChanges();
  }

  function backendCalls(method: string): unknown[][] {
    return bridge.calls[method] ?? [];
  }

  afterEach(() => {
    fixture?.destroy();
    TestBed.resetTestingModule();
    restoreBridge();
    setVisibility('visible');
    vi.useRealTimers();
  });

  describe('construction', () => {
    it.each([
      { configured: 'it', used: 'it' },
      { configured: '', used: 'en' },
      { configured: 'de', used: 'en' },
      { configured: 42, used: 'en' },
    ])('registers en, it, pl and switches to $used for Language $configured', ({ configured, used }) => {
      configure({ Language: configured });
      create();
      const translate = TestBed.inject(TranslateService);
      expect(translate.getLangs()).toEqual(['en', 'it', 'pl']);
      expect(translate.getCurrentLang()).toBe(used);
      expect(translate.getFallbackLang()).toBe('en');
    });

    it('registers the two named icons from the assets', () => {
      configure();
      create();
      const icons = TestBed.inject(MatIconRegistry);
      const http = TestBed.inject(HttpTestingController);
      icons.getNamedSvgIcon('github').subscribe();
      icons.getNamedSvgIcon('qrcode_scan').subscribe();
      http.expectOne('/assets/icons/github.svg');
      http.expectOne('/assets/icons/qrcode-scan.svg');
    });

    it('shows the router outlet and then the busy overlay', () => {
      configure();
      create();
      const names = [...(fixture.nativeElement as HTMLElement).children].map((child) => child.tagName.toLowerCase());
      expect(names).toEqual(['router-outlet', 'loader-overlay']);
    });
  });

  describe('session start', () => {
    it('with a valid token: connects the realtime client and tells the backend, without the sign-in dialog', () => {
      configure();
      const open = vi.spyOn(TestBed.inject(MatDialog), 'open');
      create();
      expect(auth.calls).toEqual(['connect']);
      expect(backendCalls('SetIsAuthenticated')).toEqual([[]]);
      expect(open).not.toHaveBeenCalled();
    });

    it.each([
      { case: 'an expired token', token: 'token' as string | null },
      { case: 'no token', token: null },
    ])('with $case: opens the sign-in dialog that the user cannot close', ({ token }) => {
      configure();
      auth.token = token;
      auth.unexpired = false;
      const open = vi.spyOn(TestBed.inject(MatDialog), 'open').mockReturnValue({} as never);
      create();
      expect(open).toHaveBeenCalledTimes(1);
      expect(open).toHaveBeenCalledWith(SigninComponent, {
        width: '500px',
        autoFocus: false,
        closeOnNavigation: true,
        disableClose: true,
        panelClass: ['signin-dialog', 'with-header-dialog'],
      });
      expect(SIGNIN_DIALOG_CONFIG.width).toBe('500px');
      expect(auth.calls).toEqual([]);
      expect(backendCalls('SetIsAuthenticated')).toEqual([]);
    });
  });

  describe('backend events', () => {
    it('"app:screen:lock" lays the lock screen over the page until "app:screen:unlock"', () => {
      configure();
      create();
      const watch = vi.spyOn(TestBed.inject(Idle), 'watch');
      bridge.fire('app:screen:lock');
      bridge.fire('app:screen:lock');
      tick();
      const panes = container.querySelectorAll('.cdk-overlay-pane.lockscreen-overlay');
      expect(panes.length).toBe(1);
      expect(panes[0].querySelector('lockscreen input[type="password"]')).not.toBeNull();
      expect(container.querySelector('.cdk-overlay-backdrop.lockscreen-overlay-backdrop')).not.toBeNull();
      expect(watch).not.toHaveBeenCalled();

      bridge.fire('app:screen:unlock');
      tick();
      expect(container.querySelector('.lockscreen-overlay')).toBeNull();
      expect(container.querySelector('lockscreen')).toBeNull();
      expect(watch).toHaveBeenCalledTimes(1);

      bridge.fire('app:screen:lock');
      tick();
      expect(container.querySelectorAll('.lockscreen-overlay lockscreen').length).toBe(1);
    });

    it('"app:logout" removes the token without a reload and disconnects', () => {
      configure();
      create();
      auth.calls.length = 0;
      bridge.fire('app:logout');
      expect(auth.calls).toEqual(['logout(false)', 'disconnect']);
      expect(backendCalls('Logout')).toEqual([]);
    });

    describe('"velto:tls:error"', () => {
      const payload = { message: 'server certificate <img src=x onerror="alert(1)"> & pin mismatch', err_code: 'TLS_PIN' };
      const dialogs = () => container.querySelectorAll('confirmation-dialog');

      async function warnAndClose(close: () => void): Promise<void> {
        configure();
        create();
        auth.calls.length = 0;
        bridge.fire('velto:tls:error', payload);
        tick();
        bridge.fire('velto:tls:error', { message: 'second' });
        tick();
        expect(dialogs().length).toBe(1);
        const box = container.querySelector('confirmation-dialog .box.warning')!;
        expect(box.textContent).toBe(`Due to: ${payload.message}`);
        expect(box.querySelector('img')).toBeNull();
        expect(container.querySelector('confirmation-dialog [mat-dialog-title]')!.textContent!.trim()).toBe(
          'Connection with server will be closed',
        );
        const buttons = [...container.querySelectorAll('confirmation-dialog mat-dialog-actions button')].map((b) => b.textContent!.trim());
        expect(buttons).toEqual(['OK']);
        expect(container.querySelector('confirmation-dialog .confirmation-dialog__close')).toBeNull();

        close();
        tick();
        // The dialog reports its result once its exit animation has run.
        await vi.waitFor(() => expect(auth.calls).toEqual(['logout(true)', 'disconnect']));
        expect(backendCalls('Logout')).toEqual([[]]);
      }

      it('warns once and signs out when OK closes the warning', async () => {
        await warnAndClose(() => (container.querySelector('confirmation-dialog mat-dialog-actions button') as HTMLElement).click());
      });

      it('signs out just the same when Escape closes the warning', async () => {
        await warnAndClose(() => document.body.dispatchEvent(escapeKey()));
      });

      it.each([
        { case: 'no token is stored', token: null, event: payload },
        { case: 'the payload is no record', token: 'token', event: 'boom' },
        { case: 'the payload has no message', token: 'token', event: { code: 1 } },
        { case: 'there is no payload', token: 'token', event: undefined },
      ])('is ignored when $case', ({ token, event }) => {
        configure();
        create();
        auth.token = token;
        auth.calls.length = 0;
        expect(() => bridge.fire('velto:tls:error', event)).not.toThrow();
        tick();
        expect(dialogs().length).toBe(0);
        expect(auth.calls).toEqual([]);
      });

      it('falls back to the error code when the message is empty', () => {
        configure();
        create();
        bridge.fire('velto:tls:error', { message: '', err_code: 'TLS_PIN' });
        tick();
        expect(container.querySelector('confirmation-dialog .box.warning')!.textContent).toBe('Due to: TLS_PIN');
      });
    });
  });

  describe('visibility', () => {
    it('reports each change to the backend, the window global and the event bus', () => {
      configure();
      create();
      const bus = TestBed.inject(EventBusService);
      const seen: boolean[] = [];
      bus.isForeground$.subscribe((value) => seen.push(value));
      const appTick = vi.spyOn(TestBed.inject(ApplicationRef), 'tick');
      const watch = vi.spyOn(TestBed.inject(Idle), 'watch');

      setVisibility('hidden');
      expect(window.isInForeground).toBe(false);
      expect(window.appIsInBackground?.() ?? !window.isInForeground).toBe(true);
      expect(appTick).not.toHaveBeenCalled();
      expect(watch).not.toHaveBeenCalled();

      setVisibility('visible');
      expect(window.isInForeground).toBe(true);
      expect(bridge.emitted).toEqual([
        ['app:foreground', { isInForeground: false }],
        ['app:foreground', { isInForeground: true }],
      ]);
      expect(seen).toEqual([true, false, true]);
      expect(appTick).toHaveBeenCalledTimes(1);
      expect(watch).toHaveBeenCalledTimes(1);
    });
  });

  describe('offline-message sync', () => {
    it('shows the busy overlay and hides it one second after the last message', async () => {
      vi.useFakeTimers();
      configure();
      create();
      const states: LoaderState[] = [];
      TestBed.inject(LoaderService).loaderState$.subscribe((state) => states.push(state));
      const shown = () => states.at(-1)!.isLoading;

      socket.onOfflineSync.next({ type: 'started', payload: { total: 3 } });
      expect(states.at(-1)).toMatchObject({ isLoading: true, show: true, label: 'Syncing messages...' });

      socket.onOfflineSync.next({ type: 'progress', payload: { synced: 2, total: 3 } });
      await vi.advanceTimersByTimeAsync(5000);
      expect(shown()).toBe(true);

      socket.onOfflineSync.next({ type: 'progress', payload: { synced: 3, total: 3 } });
      await vi.advanceTimersByTimeAsync(999);
      expect(shown()).toBe(true);
      await vi.advanceTimersByTimeAsync(1);
      expect(shown()).toBe(false);

      socket.onOfflineSync.next({ type: 'started', payload: { total: 1 } });
      socket.onOfflineSync.next({ type: 'completed', payload: {} });
      await vi.advanceTimersByTimeAsync(1000);
      expect(shown()).toBe(false);
    });

    it('keeps a new sync on screen when an earlier one finished just before it', async () => {
      vi.useFakeTimers();
      configure();
      create();
      const loader = TestBed.inject(LoaderService);
      let latest!: LoaderState;
      loader.loaderState$.subscribe((state) => (latest = state));

      socket.onOfflineSync.next({ type: 'started', payload: {} });
      socket.onOfflineSync.next({ type: 'completed', payload: {} });
      await vi.advanceTimersByTimeAsync(500);
      socket.onOfflineSync.next({ type: 'started', payload: {} });
      await vi.advanceTimersByTimeAsync(2000);
      expect(latest.isLoading).toBe(true);
    });

    it.each([
      { case: 'an unknown type', event: { type: 'paused', payload: {} } },
      { case: 'progress without numbers', event: { type: 'progress', payload: { synced: '3', total: '3' } } },
      { case: 'progress without a payload', event: { type: 'progress' } },
      { case: 'no record at all', event: 'started' },
    ])('ignores $case', async ({ event }) => {
      vi.useFakeTimers();
      configure();
      create();
      const loader = TestBed.inject(LoaderService);
      loader.show('Syncing messages...');
      let latest!: LoaderState;
      loader.loaderState$.subscribe((state) => (latest = state));
      expect(() => socket.onOfflineSync.next(event as never)).not.toThrow();
      await vi.advanceTimersByTimeAsync(2000);
      expect(latest.isLoading).toBe(true);
    });
  });

  describe('idle detection', () => {
    it('watches for 60 × InactivityPeriod seconds with a 5 s countdown', () => {
      configure({ LockScreenConfig: { InactivityPeriod: 10 } });
      create();
      const idle = TestBed.inject(Idle);
      expect(idle.getIdle()).toBe(600);
      expect(idle.getTimeout()).toBe(5);
      expect(idle.isRunning()).toBe(true);
      expect(TestBed.inject(IdleWatchService).isWatching).toBe(true);
    });

    it("keeps the detector's once-a-second poll out of change detection", async () => {
      vi.useFakeTimers();
      configure();
      create();
      await vi.advanceTimersByTimeAsync(100); // the start's own work settles first
      // Leaving the zone empty is what starts a change-detection pass in this application.
      let zoneTurns = 0;
      TestBed.inject(NgZone).onMicrotaskEmpty.subscribe(() => zoneTurns++);
      await vi.advanceTimersByTimeAsync(5000);
      expect(TestBed.inject(Idle).isRunning()).toBe(true);
      expect(zoneTurns).toBe(0);
    });

    it.each([
      { case: 'InactivityPeriod 0', lock: { InactivityPeriod: 0 } },
      { case: 'a negative period', lock: { InactivityPeriod: -5 } },
      { case: 'no lock settings', lock: undefined },
    ])('sets nothing up for $case, and the start goes on', ({ lock }) => {
      configure({ LockScreenConfig: lock });
      create();
      expect(TestBed.inject(Idle).isRunning()).toBe(false);
      document.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true }));
      setVisibility('hidden');
      setVisibility('visible');
      expect(backendCalls('RestartInactivityCheck')).toEqual([]);
      expect(auth.calls).toEqual(['connect']);
    });

    it('reports activity at most once per 500 ms and source, the first of a burst', async () => {
      vi.useFakeTimers();
      configure();
      create();
      const reports = () => backendCalls('RestartInactivityCheck').length;

      document.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true }));
      document.dispatchEvent(new WheelEvent('wheel', { bubbles: true }));
      await vi.advanceTimersByTimeAsync(200);
      document.dispatchEvent(mouseMove(4, 0));
      expect(reports()).toBe(1);

      window.dispatchEvent(storageChange('jwt'));
      expect(reports()).toBe(2);

      await vi.advanceTimersByTimeAsync(300);
      document.documentElement.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      expect(reports()).toBe(3);
    });

    it.each([
      { case: 'a move without motion', fire: () => document.dispatchEvent(mouseMove(0, 0)) },
      { case: "the detector's own storage records", fire: () => window.dispatchEvent(storageChange('ng2Idle.main.expiry')) },
    ])('does not count $case', async ({ fire }) => {
      vi.useFakeTimers();
      configure();
      create();
      fire();
      await vi.advanceTimersByTimeAsync(600);
      expect(backendCalls('RestartInactivityCheck')).toEqual([]);
      document.dispatchEvent(mouseMove(0, 2));
      expect(backendCalls('RestartInactivityCheck')).toEqual([[]]);
    });
  });
});
