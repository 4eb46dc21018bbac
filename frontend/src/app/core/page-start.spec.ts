import { AppRecord, VeltoBridge } from './bridge';
import { EMPTY, readEnv, VeltoEnv } from './env';
import { checkWebrtcSupport, ONLOAD_EVENT, PageStart, PageWindow, startPage } from './page-start';

const DEV_ENV: VeltoEnv = readEnv({ production: false });

function fakeBridge(platform = 'linux') {
  const handlers = new Map<string, (...data: any[]) => void>();
  const bridge: VeltoBridge = {
    App: {},
    events: {
      on: (name, callback) => void handlers.set(name, callback),
      off: (name) => void handlers.delete(name),
      emit: () => {},
    },
    shell: {
      environment: vi.fn(async () => ({ buildType: 'dev', platform, arch: 'x64' })),
      openURL: vi.fn(),
    },
  };
  const deliver = (name: string, ...data: unknown[]) => handlers.get(name)?.(...data);
  return { bridge, handlers, deliver };
}

function fakeWindow(bridge: VeltoBridge | undefined, media: { getUserMedia?: unknown; RTCPeerConnection?: unknown } = {}) {
  return {
    velto: bridge,
    navigator: { getUserMedia: media.getUserMedia },
    RTCPeerConnection: media.RTCPeerConnection,
    console: { log: vi.fn() },
    isInForeground: false,
    ngBootsrapped: true,
  } as PageWindow;
}

function record(id: number, config: Record<string, unknown> = {}): AppRecord {
  return { config, appVersion: `1.0.${id}` };
}

interface Harness {
  win: PageWindow;
  start: PageStart;
  deliver: (name: string, ...data: unknown[]) => void;
  bootstrap: ReturnType<typeof vi.fn>;
  logError: ReturnType<typeof vi.fn>;
}

function startWith(bootstrap: () => Promise<unknown>, platform = 'linux'): Harness {
  const { bridge, deliver } = fakeBridge(platform);
  const win = fakeWindow(bridge);
  const bootstrapSpy = vi.fn(bootstrap);
  const logError = vi.fn();
  const start = startPage({ window: win, document, env: DEV_ENV, bootstrap: bootstrapSpy, enableProdMode: vi.fn(), logError });
  expect(start).not.toBeNull();
  return { win, start: start!, deliver, bootstrap: bootstrapSpy, logError };
}

afterEach(() => {
  document.documentElement.removeAttribute('style');
  vi.useRealTimers();
});

describe('page start', () => {
  it('sets the window globals and starts nothing before the first onload', async () => {
    const h = startWith(async () => undefined);
    expect(h.win.isInForeground).toBe(true);
    expect(h.win.ngBootsrapped).toBe(false);
    expect(h.win.appIsInForeground!()).toBe(true);
    expect(h.win.appIsInBackground!()).toBe(false);
    h.win.isInForeground = false;
    expect(h.win.appIsInForeground!()).toBe(false);
    expect(h.win.appIsInBackground!()).toBe(true);

    await h.start.settled();
    expect(h.bootstrap).not.toHaveBeenCalled();
    expect(h.win.APP_STATE).toBeUndefined();
  });

  describe('two onload events 3 s apart start the framework once and keep the second record', () => {
    it.each([
      { case: 'the start finished before the second event', startMs: 10 },
      { case: 'the start is still running at the second event', startMs: 5000 },
    ])('$case', async ({ startMs }) => {
      vi.useFakeTimers();
      const h = startWith(() => new Promise((resolve) => setTimeout(resolve, startMs)));
      const first = record(1);
      const second = record(2);

      h.deliver(ONLOAD_EVENT, first);
      await vi.advanceTimersByTimeAsync(3000);
      h.deliver(ONLOAD_EVENT, second);
      await vi.advanceTimersByTimeAsync(5000);
      await h.start.settled();

      expect(h.bootstrap).toHaveBeenCalledTimes(1);
      expect(h.win.ngBootsrapped).toBe(true);
      expect(h.win.APP_STATE).toBe(second);
    });
  });

  it('retries a failed start on the next onload and then stops starting', async () => {
    let attempts = 0;
    const h = startWith(async () => {
      if (++attempts === 1) {
        throw new Error('root element missing');
      }
    });

    h.deliver(ONLOAD_EVENT, record(1));
    await h.start.settled();
    expect(h.win.ngBootsrapped).toBe(false);
    expect(h.logError).toHaveBeenCalledTimes(1);
    expect(h.logError.mock.calls[0]).toContainEqual(new Error('root element missing'));

    h.deliver(ONLOAD_EVENT, record(2));
    await h.start.settled();
    expect(h.win.ngBootsrapped).toBe(true);

    h.deliver(ONLOAD_EVENT, record(3));
    await h.start.settled();
    expect(h.bootstrap).toHaveBeenCalledTimes(2);
    expect(h.win.APP_STATE?.appVersion).toBe('1.0.3');
  });

  describe('background variables are set from the settings before the framework starts', () => {
    it.each([
      { key: 'BackgroundImageBlurPx', value: '5', variable: '--bg-blur-effect', expected: 'blur(5px)' },
      { key: 'BackgroundImageBlurPx', value: 0, variable: '--bg-blur-effect', expected: 'blur(0px)' },
      { key: 'BackgroundImage', value: 'assets/bg7.jpg', variable: '--bg-image', expected: 'url(assets/bg7.jpg)' },
      { key: 'BackgroundTextColor', value: '#ffeb3b', variable: '--bg-text-color', expected: '#ffeb3b' },
    ])('$key $value gives $variable $expected', async ({ key, value, variable, expected }) => {
      let seenAtStart = '';
      const h = startWith(async () => {
        seenAtStart = document.documentElement.style.getPropertyValue(variable);
      });
      h.deliver(ONLOAD_EVENT, record(1, { [key]: value, Language: 'it' }));
      await h.start.settled();
      expect(seenAtStart).toBe(expected);
    });

    it('sets no variable for settings outside the table', async () => {
      const h = startWith(async () => undefined);
      h.deliver(ONLOAD_EVENT, record(1, { Language: 'pl', TorIsEnabled: true }));
      await h.start.settled();
      expect(h.bootstrap).toHaveBeenCalledTimes(1);
      expect(document.documentElement.getAttribute('style') ?? '').toBe('');
    });

    it('leaves the variables alone once started', async () => {
      const h = startWith(async () => undefined);
      h.deliver(ONLOAD_EVENT, record(1, { BackgroundImage: 'assets/bg3.jpg' }));
      await h.start.settled();
      h.deliver(ONLOAD_EVENT, record(2, { BackgroundImage: 'assets/bg9.jpg' }));
      await h.start.settled();
      expect(document.documentElement.style.getPropertyValue('--bg-image')).toBe('url(assets/bg3.jpg)');
    });
  });

  it('recomputes the WebRTC support on every onload', async () => {
    const { bridge, deliver } = fakeBridge('linux');
    const win = fakeWindow(bridge, { getUserMedia: () => undefined, RTCPeerConnection: class {} });
    const start = startPage({ window: win, document, env: DEV_ENV, bootstrap: async () => undefined, enableProdMode: vi.fn() })!;

    deliver(ONLOAD_EVENT, record(1));
    await start.settled();
    expect(win.isWebrtcSupported).toBe(true);

    win.RTCPeerConnection = undefined;
    deliver(ONLOAD_EVENT, record(2));
    await start.settled();
    expect(win.isWebrtcSupported).toBe(false);
  });

  it('switches to production mode only when the environment says so', () => {
    for (const production of [true, false]) {
      const win = fakeWindow(fakeBridge().bridge);
      const originalLog = win.console.log;
      const enableProdMode = vi.fn();
      startPage({ window: win, document, env: readEnv({ production }), bootstrap: async () => undefined, enableProdMode });
      expect(enableProdMode).toHaveBeenCalledTimes(production ? 1 : 0);
      win.console.log('hello');
      expect(originalLog).toHaveBeenCalledTimes(production ? 0 : 1);
    }
  });

  it('does nothing but log once in a plain browser without the bridge', () => {
    const win = fakeWindow(undefined);
    const bootstrap = vi.fn(async () => undefined);
    const logError = vi.fn();
    const start = startPage({ window: win, document, env: DEV_ENV, bootstrap, enableProdMode: vi.fn(), logError });
    expect(start).toBeNull();
    expect(logError).toHaveBeenCalledTimes(1);
    expect(bootstrap).not.toHaveBeenCalled();
    expect(win.ngBootsrapped).toBe(false);
  });
});

describe('WebRTC support check', () => {
  const rtc = class {};
  const capture = () => undefined;
  it.each([
    { case: 'macOS without getUserMedia', platform: 'darwin', getUserMedia: undefined, RTCPeerConnection: undefined, expected: true },
    { case: 'Linux with both', platform: 'linux', getUserMedia: capture, RTCPeerConnection: rtc, expected: true },
    { case: 'Linux without getUserMedia', platform: 'linux', getUserMedia: undefined, RTCPeerConnection: rtc, expected: false },
    {
      case: 'Windows without RTCPeerConnection',
      platform: 'windows',
      getUserMedia: capture,
      RTCPeerConnection: undefined,
      expected: false,
    },
    { case: 'getUserMedia that is not a function', platform: 'linux', getUserMedia: true, RTCPeerConnection: rtc, expected: false },
  ])('$case → $expected', async ({ platform, getUserMedia, RTCPeerConnection, expected }) => {
    const { bridge } = fakeBridge(platform);
    await expect(checkWebrtcSupport(bridge.shell, { getUserMedia }, { RTCPeerConnection })).resolves.toBe(expected);
  });

  it('falls back to the capability test when the environment query fails', async () => {
    const shell = { environment: () => Promise.reject(new Error('no shell')) };
    await expect(checkWebrtcSupport(shell, { getUserMedia: capture }, { RTCPeerConnection: rtc })).resolves.toBe(true);
    await expect(checkWebrtcSupport(shell, {}, { RTCPeerConnection: rtc })).resolves.toBe(false);
  });
});

describe('environment record', () => {
  it('reads "Empty" for every address and the TURN server when env.js set nothing usable', () => {
    for (const raw of [undefined, null, 'oops', {}, { coturn: { host: 'turn:3478' } }]) {
      const env = readEnv(raw);
      expect(env).toEqual({
        production: false,
        ApiBaseUrl: EMPTY,
        WsSocketIOUrl: EMPTY,
        AttachmentsBaseUrl: EMPTY,
        coturn: EMPTY,
      });
    }
  });

  it('keeps the fields env.js provides', () => {
    const coturn = { host: 'localhost:3478', username: 'u', password: 'p' };
    const env = readEnv({ production: true, ApiBaseUrl: 'http://localhost:8080', coturn });
    expect(env.production).toBe(true);
    expect(env.ApiBaseUrl).toBe('http://localhost:8080');
    expect(env.WsSocketIOUrl).toBe(EMPTY);
    expect(env.coturn).toEqual(coturn);
  });
});
