import { VeltoBridge } from '../bridge';

type Method = (...args: any[]) => unknown;

export interface FakeBridge {
  bridge: VeltoBridge;
  /** Arguments of every call, per backend method. */
  calls: Record<string, unknown[][]>;
  /** Page events sent to the backend. */
  emitted: Array<[string, ...unknown[]]>;
  /** Delivers a backend event to the page's handlers, as the shell does. */
  fire(name: string, ...data: unknown[]): void;
  handlerCount(name: string): number;
  /** Replaces what a backend method answers from now on. */
  answer(method: string, impl: Method): void;
}

/**
 * A stand-in for what the desktop shell injects as window.velto, for unit tests. A method with no
 * answer resolves with undefined, like a backend method that returns nothing.
 */
export function fakeBridge(answers: Record<string, Method> = {}): FakeBridge {
  const handlers = new Map<string, Array<(...data: unknown[]) => void>>();
  const impls = new Map<string, Method>(Object.entries(answers));
  const calls: Record<string, unknown[][]> = {};
  const emitted: Array<[string, ...unknown[]]> = [];
  const app = new Proxy({} as Record<string, (...args: any[]) => Promise<any>>, {
    get: (_target, name) =>
      typeof name !== 'string'
        ? undefined
        : (...args: unknown[]) => {
            (calls[name] ??= []).push(args);
            const impl = impls.get(name);
            return Promise.resolve(impl ? impl(...args) : undefined);
          },
  });
  return {
    bridge: {
      App: app,
      events: {
        on: (name, callback) => void handlers.set(name, [...(handlers.get(name) ?? []), callback]),
        off: (name) => void handlers.delete(name),
        emit: (name, ...data) => void emitted.push([name, ...data]),
      },
      shell: {
        environment: async () => ({ buildType: 'test', platform: 'linux', arch: 'x64' }),
        openURL: () => undefined,
      },
    },
    calls,
    emitted,
    fire: (name, ...data) => {
      for (const handler of handlers.get(name) ?? []) {
        handler(...data);
      }
    },
    handlerCount: (name) => handlers.get(name)?.length ?? 0,
    answer: (method, impl) => void impls.set(method, impl),
  };
}

/** Puts the fake on the window; the returned function restores what was there. */
export function installBridge(fake: FakeBridge): () => void {
  const previous = window.velto;
  window.velto = fake.bridge;
  return () => {
    window.velto = previous;
  };
}
