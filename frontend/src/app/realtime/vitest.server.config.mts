// Runs the realtime client against the real reference chat server, under Node rather than the
// Angular test builder: the server is a Node program (native SQLite, TLS with client certificates)
// that a browser bundle cannot start. From frontend/:
//
//   npx vitest run --config src/app/realtime/vitest.server.config.mts
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, '../../..');
const repository = resolve(frontend, '..');

export default defineConfig({
  root: frontend,
  server: { fs: { allow: [repository] } },
  test: {
    include: ['src/app/realtime/**/*.server-spec.mts'],
    environment: 'node',
    // One server per file, and the files share the machine with other builds.
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 120_000,
  },
});
