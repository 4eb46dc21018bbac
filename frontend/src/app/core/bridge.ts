/**
 * Shapes of what the desktop shell injects as `window.velto` before any page
 * script runs, and of the window globals the page keeps for every feature.
 */

export interface ShellEnvironment {
  buildType: string;
  platform: string;
  arch: string;
}

export interface VeltoEvents {
  on(name: string, callback: (...data: any[]) => void): void;
  off(name: string): void;
  emit(name: string, ...data: unknown[]): void;
}

export interface VeltoShell {
  environment(): Promise<ShellEnvironment>;
  openURL(url: string): unknown;
}

export interface VeltoBridge {
  /** Bound backend methods; each returns a promise that rejects with the error text. */
  App: Record<string, (...args: any[]) => Promise<any>>;
  events: VeltoEvents;
  shell: VeltoShell;
}

/** The backend's configuration as the page receives it; keys are the upper-camel-case setting names. */
export type AppConfigRecord = Record<string, unknown>;

/** The backend's `App` record, delivered with every "velto:onload". */
export interface AppRecord {
  config: AppConfigRecord;
  appVersion?: string;
  PublicKeyString?: string;
  PublicKeyChecksum?: string;
  ECDHPubKeyString?: string;
  servers?: unknown[];
  [field: string]: unknown;
}

export interface CoturnSettings {
  host: string;
  username: string;
  password: string;
}

declare global {
  interface Window {
    velto?: VeltoBridge;
    /** Set by assets/env.js; read once through readEnv(). */
    env?: unknown;
    APP_STATE: AppRecord;
    isInForeground: boolean;
    ngBootsrapped: boolean;
    isWebrtcSupported: boolean;
    appIsInBackground(): boolean;
    appIsInForeground(): boolean;
  }
}
