import { provideHttpClient } from '@angular/common/http';
import { HttpTestingController, TestRequest, provideHttpClientTesting } from '@angular/common/http/testing';
import { ComponentFixture, TestBed } from '@angular/core/testing';
import { MATERIAL_ANIMATIONS } from '@angular/material/core';
import { MatDialogRef } from '@angular/material/dialog';
import { TranslateService, provideTranslateService } from '@ngx-translate/core';

import { AppRecord, VeltoBridge } from '../../core/bridge';
import { readEnv } from '../../core/env';
import { ENV } from '../../core/env.token';
import { LoaderService } from '../../core/loader/loader.service';
import { ONLOAD_EVENT } from '../../core/page-start';
import { SnackbarService } from '../../core/snackbar.service';
import { AuthModule } from '../auth.module';
import { JWT_STORAGE_KEY, RELOAD_PAGE } from '../auth.service';
import { makeJwt } from '../testing/jwt';
import { ACCOUNT_CREATED, NO_SESSION_TOKEN, SIGNIN_FAILED, SigninComponent, TOR_DOWNLOAD_PAGE, TOR_REQUIRED } from './signin.component';

const API = 'http://127.0.0.1:8080';
const TOKEN = makeJwt({ sub: 'id-ann', username: 'ann', exp: 4_000_000_000 });
const CLEAR_HOST = 'https://localhost:8443';
const ONION_HOST = 'http://abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuv.onion';
const SERVERS = [
  { Host: CLEAR_HOST, Alias: 'Local reference server' },
  { Host: ONION_HOST, Alias: 'Over TOR' },
];
const RSA_PEM = '-----BEGIN RSA PUBLIC KEY-----\nMIIB\n-----END RSA PUBLIC KEY-----\n';
const ECDH_PEM = '-----BEGIN PUBLIC KEY-----\nMIGb\n-----END PUBLIC KEY-----\n';

/** The desktop bridge as the page sees it; every call is logged in `calls`, in order. */
function fakeBridge() {
  const calls: string[] = [];
  const handlers = new Map<string, ((...data: any[]) => void)[]>();
  const results: Record<string, () => Promise<unknown>> = {
    IsPackageInstalled: async () => false,
    SaveSettingValue: async () => null,
    SaveSettingBoolValue: async () => null,
    GenerateRsaKeyPair: async () => null,
    ReadRsaPubKeyToString: async () => RSA_PEM,
    ReadECDHKeys: async () => ECDH_PEM,
  };
  const App = new Proxy({} as Record<string, (...args: any[]) => Promise<any>>, {
    get:
      (_target, method: string) =>
      (...args: unknown[]) => {
        calls.push(`${method}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
        return (results[method] ?? (async () => null))();
      },
  });
  const bridge: VeltoBridge = {
    App,
    events: {
      on: (name, callback) => void handlers.set(name, [...(handlers.get(name) ?? []), callback]),
      off: (name) => void handlers.delete(name),
      emit: () => {},
    },
    shell: { environment: async () => ({ buildType: 'debug', platform: 'linux', arch: 'x64' }), openURL: vi.fn() },
  };
  const deliver = (name: string, ...data: unknown[]) => (handlers.get(name) ?? []).forEach((handler) => handler(...data));
  return { bridge, calls, results, deliver };
}

function appRecord(serverHost: string, servers: unknown[] = SERVERS): AppRecord {
  return { config: { ServerHost: serverHost }, servers };
}

const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe('SigninComponent', () => {
  let fixture: ComponentFixture<SigninComponent>;
  let component: SigninComponent;
  let http: HttpTestingController;
  let fake: ReturnType<typeof fakeBridge>;
  let log: string[];
  let reload: ReturnType<typeof vi.fn>;
  let close: ReturnType<typeof vi.fn>;
  let savedVelto: VeltoBridge | undefined;
  let savedState: AppRecord;

  beforeEach(async () => {
    localStorage.clear();
    fake = fakeBridge();
    savedVelto = window.velto;
    savedState = window.APP_STATE;
    window.velto = fake.bridge;
    window.APP_STATE = appRecord('');
    // One ordered log of overlay, toast, dialog and reload effects.
    log = [];
    reload = vi.fn(() => log.push('reload'));
    close = vi.fn(() => log.push('close'));
    const loader = { show: vi.fn((label: string) => log.push(`show ${label}`)), hide: vi.fn(() => log.push('hide')) };
    const snackbar = {
      openError: vi.fn((text: string) => log.push(`error ${text}`)),
      openSuccess: vi.fn((text: string) => log.push(`success ${text}`)),
      openInfo: vi.fn(),
    };

    await TestBed.configureTestingModule({
      imports: [AuthModule],
      providers: [
        provideHttpClient(),
        provideHttpClientTesting(),
        provideTranslateService(),
        { provide: MATERIAL_ANIMATIONS, useValue: { animationsDisabled: true } },
        { provide: ENV, useValue: readEnv({ production: false, ApiBaseUrl: API, WsSocketIOUrl: API }) },
        { provide: LoaderService, useValue: loader },
        { provide: SnackbarService, useValue: snackbar },
        { provide: MatDialogRef, useValue: { close } },
        { provide: RELOAD_PAGE, useValue: reload },
      ],
    }).compileComponents();

    const translate = TestBed.inject(TranslateService);
    translate.setTranslation('en', {
      GLOBAL: { FORMS: { VAL: { NOT_BLANK: 'Cannot be empty', MIN_LENGTH: 'Requires min {{length}} characters' } } },
      SIGNIN_DIALOG: { TABS: { SINGIN_LABEL: 'Signin', SINGUP_LABEL: 'Signup' } },
    });
    translate.use('en');

    fixture = TestBed.createComponent(SigninComponent);
    component = fixture.componentInstance;
    http = TestBed.inject(HttpTestingController);
    fixture.detectChanges();
    await fixture.whenStable();
  });

  afterEach(() => {
    http.verify();
    window.velto = savedVelto;
    window.APP_STATE = savedState;
    localStorage.clear();
  });

  const element = () => fixture.nativeElement as HTMLElement;
  const activeForm = () => element().querySelector('.mat-mdc-tab-body-active form') as HTMLFormElement;

  async function render(): Promise<void> {
    fixture.detectChanges();
    await fixture.whenStable();
    fixture.detectChanges();
  }

  async function showTab(index: number): Promise<void> {
    component.selectedTab = index;
    await render();
  }

  async function type(name: string, value: string): Promise<void> {
    const input = activeForm().querySelector(`input[name="${name}"]`) as HTMLInputElement;
    input.value = value;
    input.dispatchEvent(new Event('input'));
    input.dispatchEvent(new Event('blur'));
    await render();
  }

  const submitButton = () => activeForm().querySelector('button[type="submit"]') as HTMLButtonElement;

  async function submit(): Promise<void> {
    activeForm().dispatchEvent(new Event('submit'));
    await tick();
  }

  /** Waits until the component has sent this request. */
  async function request(url: string): Promise<TestRequest> {
    let found: TestRequest | undefined;
    await vi.waitFor(() => {
      found = http.expectOne(url);
    });
    return found!;
  }

  describe('forms', () => {
    it('asks 10 password characters on sign-up only', async () => {
      await type('username', 'ann');
      await type('password', '123456789');
      expect(submitButton().disabled).toBe(false);

      await showTab(1);
      expect(activeForm().querySelector<HTMLInputElement>('input[name="password"]')!.value).toBe('123456789');
      expect(submitButton().disabled).toBe(true);
      await type('password', '123456789');
      expect(activeForm().querySelector('mat-error')?.textContent?.trim()).toBe('Requires min 10 characters');
      await type('password', '1234567890');
      expect(submitButton().disabled).toBe(false);
      expect(activeForm().querySelector('mat-error')).toBeNull();
    });

    it('shows the blank message and disables Login while a field is empty', async () => {
      await type('username', '');
      expect(submitButton().disabled).toBe(true);
      expect(activeForm().querySelector('mat-error')?.textContent?.trim()).toBe('Cannot be empty');
    });

    it('shares one model between the tabs', async () => {
      await type('username', 'ann');
      await showTab(1);
      expect(activeForm().querySelector<HTMLInputElement>('input[name="username"]')!.value).toBe('ann');
    });
  });

  describe('server list and default choice', () => {
    it('lists the servers as "Alias | Host" and chooses the configured one on the first onload only', async () => {
      fake.deliver(ONLOAD_EVENT, appRecord(CLEAR_HOST));
      await tick();
      expect(component.model.server).toBe(CLEAR_HOST);
      expect(fake.calls).toEqual([`SaveSettingValue("ServerHost", "${CLEAR_HOST}")`]);

      const later = [...SERVERS, { Host: 'https://chat.example.org', Alias: 'Example' }, { Alias: 'no host' }, 'junk'];
      fake.deliver(ONLOAD_EVENT, appRecord('https://chat.example.org', later));
      await tick();
      expect(component.model.server).toBe(CLEAR_HOST);
      expect(fake.calls).toHaveLength(1);
      expect(component.servers.map((s) => `${s.Alias} | ${s.Host}`)).toEqual([
        `Local reference server | ${CLEAR_HOST}`,
        `Over TOR | ${ONION_HOST}`,
        'Example | https://chat.example.org',
      ]);

      await render();
      (element().querySelector('.mat-mdc-select-trigger') as HTMLElement).click();
      await render();
      const options = Array.from(document.querySelectorAll('mat-option')).map((o) => o.textContent!.trim());
      expect(options).toEqual(component.servers.map((s) => `${s.Alias} | ${s.Host}`));
    });

    it('waits for an onload that names a server', async () => {
      fake.deliver(ONLOAD_EVENT, appRecord(''));
      await tick();
      expect(component.model.server).toBeNull();
      fake.deliver(ONLOAD_EVENT, appRecord(CLEAR_HOST));
      await tick();
      expect(component.model.server).toBe(CLEAR_HOST);
    });

    it('does nothing after the dialog is gone', async () => {
      fixture.destroy();
      fake.deliver(ONLOAD_EVENT, appRecord(CLEAR_HOST));
      await tick();
      expect(fake.calls).toEqual([]);
    });
  });

  describe('server choice', () => {
    it('refuses an onion server without Tor: nothing saved, warning, hint and install link', async () => {
      await component.chooseServer(ONION_HOST);
      await render();
      expect(fake.calls).toEqual(['IsPackageInstalled("tor")']);
      expect(log).toEqual([`error ${TOR_REQUIRED}`]);
      expect(element().querySelector('.tor-warning')).not.toBeNull();
      expect(element().querySelector('.tor-hint')?.textContent).toContain('127.0.0.1:9050');

      (element().querySelector('.install-tor') as HTMLElement).click();
      expect(fake.bridge.shell.openURL).toHaveBeenCalledWith(TOR_DOWNLOAD_PAGE);
    });

    it('treats a failed Tor check as no Tor', async () => {
      fake.results['IsPackageInstalled'] = () => Promise.reject('which: not found');
      await component.chooseServer(ONION_HOST);
      expect(fake.calls).toEqual(['IsPackageInstalled("tor")']);
      expect(log).toEqual([`error ${TOR_REQUIRED}`]);
    });

    it('saves an onion server and turns Tor on when Tor is installed', async () => {
      fake.results['IsPackageInstalled'] = async () => true;
      await component.chooseServer(ONION_HOST);
      await render();
      expect(fake.calls).toEqual([
        'IsPackageInstalled("tor")',
        `SaveSettingValue("ServerHost", "${ONION_HOST}")`,
        'SaveSettingBoolValue("TorIsEnabled", true)',
      ]);
      expect(log).toEqual([]);
      expect(element().querySelector('.tor-warning')).toBeNull();
      expect(element().querySelector('.install-tor')).toBeNull();
      expect(element().querySelector('.tor-hint')).not.toBeNull();
    });

    it('saves only the host of a server without ".onion"', async () => {
      await component.chooseServer(CLEAR_HOST);
      expect(fake.calls).toEqual([`SaveSettingValue("ServerHost", "${CLEAR_HOST}")`]);
    });

    it('shows the error of a failed save', async () => {
      fake.results['SaveSettingValue'] = () => Promise.reject('cannot write the settings');
      await component.chooseServer(CLEAR_HOST);
      expect(log).toEqual(['error cannot write the settings']);
    });

    it('lets a later choice win over a slow Tor check of an earlier one', async () => {
      let answer!: (installed: boolean) => void;
      fake.results['IsPackageInstalled'] = () => new Promise((resolve) => (answer = resolve));
      const onion = component.chooseServer(ONION_HOST);
      await component.chooseServer(CLEAR_HOST);
      answer(true);
      await onion;
      expect(fake.calls).toEqual(['IsPackageInstalled("tor")', `SaveSettingValue("ServerHost", "${CLEAR_HOST}")`]);
    });

    it('runs the choice when the select changes', async () => {
      (element().querySelector('.mat-mdc-select-trigger') as HTMLElement).click();
      await render();
      (Array.from(document.querySelectorAll('mat-option')).find((o) => o.textContent!.includes(CLEAR_HOST)) as HTMLElement).click();
      await render();
      expect(component.model.server).toBe(CLEAR_HOST);
      expect(fake.calls).toEqual([`SaveSettingValue("ServerHost", "${CLEAR_HOST}")`]);
    });
  });

  describe('sign-in', () => {
    beforeEach(async () => {
      component.model.server = CLEAR_HOST;
      await type('username', 'ann');
      await type('password', 'pw');
    });

    it('posts the form model, stores the token and reloads', async () => {
      await submit();
      const req = await request(`${API}/auth/login`);
      expect(req.request.method).toBe('POST');
      expect(req.request.body).toEqual({ username: 'ann', password: 'pw', pub_key: null, server: CLEAR_HOST });
      expect('ecdsaPubKey' in req.request.body).toBe(false);
      req.flush({ message: 'ok', data: { token: TOKEN, userID: 'id-ann', username: 'ann' } });
      await vi.waitFor(() => expect(reload).toHaveBeenCalled());
      expect(localStorage.getItem(JWT_STORAGE_KEY)).toBe(TOKEN);
      expect(log).toEqual(['show Signing in...', 'hide', 'close', 'reload']);
    });

    const failures: { name: string; respond: (req: TestRequest) => void; toast: string }[] = [
      {
        name: 'a refusal with a message',
        respond: (r) => r.flush({ message: 'Wrong user name or password' }, { status: 401, statusText: 'Unauthorized' }),
        toast: 'Wrong user name or password',
      },
      { name: 'a refusal without a body', respond: (r) => r.flush(null, { status: 502, statusText: 'Bad Gateway' }), toast: SIGNIN_FAILED },
      {
        name: 'a refusal with a text body',
        respond: (r) => r.flush('upstream down', { status: 502, statusText: 'Bad Gateway' }),
        toast: SIGNIN_FAILED,
      },
      { name: 'an unreachable relay', respond: (r) => r.error(new ProgressEvent('error'), { status: 0 }), toast: SIGNIN_FAILED },
      { name: 'a success without data.token', respond: (r) => r.flush({ message: 'ok', data: {} }), toast: NO_SESSION_TOKEN },
      { name: 'a success whose token is no JWT', respond: (r) => r.flush({ data: { token: 'not-a-jwt' } }), toast: NO_SESSION_TOKEN },
      { name: 'a success without a body', respond: (r) => r.flush(null), toast: NO_SESSION_TOKEN },
    ];

    for (const f of failures) {
      it(`reports ${f.name} and stays open`, async () => {
        await submit();
        f.respond(await request(`${API}/auth/login`));
        await vi.waitFor(() => expect(log).toContain('hide'));
        await tick();
        expect(log).toEqual(['show Signing in...', 'hide', `error ${f.toast}`]);
        expect(localStorage.getItem(JWT_STORAGE_KEY)).toBeNull();
        expect(close).not.toHaveBeenCalled();
        expect(reload).not.toHaveBeenCalled();
      });
    }
  });

  describe('sign-up', () => {
    beforeEach(async () => {
      component.model.server = CLEAR_HOST;
      await showTab(1);
      await type('username', 'ann');
      await type('password', '0123456789');
    });

    it('makes keys, registers with them, switches to sign-in and signs in at once', async () => {
      await submit();
      const registration = await request(`${API}/registration`);
      expect(fake.calls).toEqual(['GenerateRsaKeyPair()', 'ReadRsaPubKeyToString()', 'ReadECDHKeys()']);
      expect(registration.request.body).toEqual({
        username: 'ann',
        password: '0123456789',
        pub_key: RSA_PEM,
        server: CLEAR_HOST,
        ecdsaPubKey: ECDH_PEM,
      });
      registration.flush({ message: 'created', data: { userID: 'id-ann', username: 'ann' } }, { status: 201, statusText: 'Created' });

      const signin = await request(`${API}/auth/login`);
      expect(signin.request.body).toEqual({
        username: 'ann',
        password: '0123456789',
        pub_key: RSA_PEM,
        server: CLEAR_HOST,
        ecdsaPubKey: ECDH_PEM,
      });
      await render();
      expect(component.selectedTab).toBe(0);
      expect(element().querySelector('.mat-mdc-tab.mdc-tab--active')?.textContent).toContain('Signin');
      signin.flush({ data: { token: TOKEN } });
      await vi.waitFor(() => expect(reload).toHaveBeenCalled());
      expect(log).toEqual(['show Signing up...', 'hide', `success ${ACCOUNT_CREATED}`, 'show Signing in...', 'hide', 'close', 'reload']);
      expect(localStorage.getItem(JWT_STORAGE_KEY)).toBe(TOKEN);
    });

    const keyFailures = [
      { method: 'GenerateRsaKeyPair', calls: ['GenerateRsaKeyPair()'] },
      { method: 'ReadRsaPubKeyToString', calls: ['GenerateRsaKeyPair()', 'ReadRsaPubKeyToString()'] },
      { method: 'ReadECDHKeys', calls: ['GenerateRsaKeyPair()', 'ReadRsaPubKeyToString()', 'ReadECDHKeys()'] },
    ];

    for (const k of keyFailures) {
      it(`stops when ${k.method} fails and sends no registration`, async () => {
        fake.results[k.method] = () => Promise.reject(`${k.method} failed: disk full`);
        await submit();
        await vi.waitFor(() => expect(log).toContain('hide'));
        await tick();
        expect(fake.calls).toEqual(k.calls);
        expect(log).toEqual(['show Signing up...', 'hide', `error ${k.method} failed: disk full`]);
        http.expectNone(`${API}/registration`);
        expect(component.selectedTab).toBe(1);
      });
    }

    const refusals: { name: string; respond: (req: TestRequest) => void; toast: string }[] = [
      {
        name: 'with a message',
        respond: (r) => r.flush({ message: 'This user name is taken' }, { status: 409, statusText: 'Conflict' }),
        toast: 'This user name is taken',
      },
      { name: 'without a message', respond: (r) => r.error(new ProgressEvent('error'), { status: 0 }), toast: SIGNIN_FAILED },
    ];

    for (const r of refusals) {
      it(`reports a refused registration ${r.name} and stays on the sign-up tab`, async () => {
        await submit();
        r.respond(await request(`${API}/registration`));
        await vi.waitFor(() => expect(log).toContain('hide'));
        await tick();
        expect(log).toEqual(['show Signing up...', 'hide', `error ${r.toast}`]);
        http.expectNone(`${API}/auth/login`);
        expect(component.selectedTab).toBe(1);
      });
    }
  });
});
