import { AppRecord, VeltoBridge, VeltoShell } from './bridge';
import { VeltoEnv } from './env';

/** Sent by the backend after every page load and then every 3 seconds, carrying the `App` record. */
export const ONLOAD_EVENT = 'velto:onload';

/** The User Timing mark set when the first onload is handled. */
export const FIRST_ONLOAD_MARK = 'velto:first-onload';

interface CssVariableRule {
  variable: string;
  format(value: string): string;
}

/** Settings keys that paint the page background, and how each becomes a CSS custom property. */
export const BACKGROUND_CSS_VARIABLES: Readonly<Record<string, CssVariableRule>> = {
  BackgroundImage: { variable: '--bg-image', format: (value) => `url(${value})` },
  BackgroundImageBlurPx: { variable: '--bg-blur-effect', format: (value) => `blur(${value}px)` },
  BackgroundTextColor: { variable: '--bg-text-color', format: (value) => value },
};

export function applyBackgroundVariables(config: Record<string, unknown> | null | undefined, root: HTMLElement): void {
  if (config === null || typeof config !== 'object') {
    return;
  }
  for (const [key, rule] of Object.entries(BACKGROUND_CSS_VARIABLES)) {
    if (Object.prototype.hasOwnProperty.call(config, key)) {
      root.style.setProperty(rule.variable, rule.format(String(config[key])));
    }
  }
}

/** `getUserMedia` is the legacy capture method, long gone from the DOM typings. */
type MediaNavigator = object;

/**
 * macOS builds always offer calls: their web view grants capture through the shell even where the
 * legacy `navigator.getUserMedia` is missing. Elsewhere both capture and peer connections must exist.
 */
export async function checkWebrtcSupport(
  shell: Pick<VeltoShell, 'environment'> | undefined,
  navigator: MediaNavigator,
  scope: { RTCPeerConnection?: unknown },
): Promise<boolean> {
  try {
    const environment = await shell?.environment();
    if (environment?.platform === 'darwin') {
      return true;
    }
  } catch {
    // An unanswered environment query only means the platform is unknown.
  }
  const legacyCapture = (navigator as { getUserMedia?: unknown }).getUserMedia;
  return typeof legacyCapture === 'function' && typeof scope.RTCPeerConnection === 'function';
}

/** The part of `window` the page start reads and writes. */
export interface PageWindow {
  velto?: VeltoBridge;
  navigator: MediaNavigator;
  RTCPeerConnection?: unknown;
  console: { log: (...args: unknown[]) => void };
  APP_STATE?: AppRecord;
  isInForeground: boolean;
  ngBootsrapped: boolean;
  isWebrtcSupported?: boolean;
  appIsInBackground?: () => boolean;
  appIsInForeground?: () => boolean;
}

export interface PageStartDeps {
  window: PageWindow;
  document: Document;
  env: VeltoEnv;
  /** Starts the view framework; settles once the root component is live or the start failed. */
  bootstrap: () => Promise<unknown>;
  enableProdMode: () => void;
  /** Where failures and the missing-bridge notice go; kept apart from console.log, which production silences. */
  logError?: (...args: unknown[]) => void;
}

export interface PageStart {
  /** Settles when the handling of every event delivered so far has finished. */
  settled(): Promise<void>;
}

export function installWindowGlobals(win: PageWindow): void {
  win.isInForeground = true;
  win.ngBootsrapped = false;
  win.appIsInBackground = () => !win.isInForeground;
  win.appIsInForeground = () => win.isInForeground;
}

/**
 * Runs the page start: globals, production mode, then a wait for the backend's first onload.
 * Nothing of the application runs before that event; the framework starts once per page.
 */
export function startPage(deps: PageStartDeps): PageStart | null {
  const { window: win, document: doc, env, bootstrap } = deps;
  const logError = deps.logError ?? ((...args: unknown[]) => console.error(...args));

  installWindowGlobals(win);
  if (env.production) {
    deps.enableProdMode();
    win.console.log = () => {};
  }

  const bridge = win.velto;
  if (!bridge?.events || typeof bridge.events.on !== 'function') {
    logError('[start] the desktop bridge is missing: this page runs only inside the velto window');
    return null;
  }

  let starting = false;
  let latestEvent = 0;
  let pending: Promise<void> = Promise.resolve();

  const handle = async (record: AppRecord): Promise<void> => {
    const eventNumber = ++latestEvent;
    win.APP_STATE = record;
    if (eventNumber === 1) {
      // The moment the page took over its state, for measurements: a probe that polls the page
      // would only see it once the start that follows lets go of the main thread.
      globalThis.performance?.mark?.(FIRST_ONLOAD_MARK);
    }
    const supported = await checkWebrtcSupport(bridge.shell, win.navigator, win);
    // An older check finishing late must not overwrite a newer answer.
    if (eventNumber === latestEvent) {
      win.isWebrtcSupported = supported;
    }
    if (win.ngBootsrapped || starting) {
      return;
    }
    starting = true;
    try {
      applyBackgroundVariables(record?.config, doc.documentElement);
      await bootstrap();
      win.ngBootsrapped = true;
    } catch (error) {
      logError('[start] the view framework failed to start; trying again on the next onload', error);
    } finally {
      starting = false;
    }
  };

  bridge.events.on(ONLOAD_EVENT, (record: AppRecord) => {
    const run = handle(record);
    pending = Promise.all([pending, run]).then(() => undefined);
  });

  return { settled: () => pending };
}
