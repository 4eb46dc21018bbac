import { loadConfig, ConfigError, USAGE } from './config.js';
import { createServer } from './server.js';
import { log } from './log.js';

let config;
try {
  config = loadConfig(process.argv.slice(2));
} catch (err) {
  if (!(err instanceof ConfigError)) throw err;
  process.stderr.write(`error: ${err.message}\n\n${USAGE}`);
  process.exit(2);
}
if (config.help) {
  process.stdout.write(USAGE);
  process.exit(0);
}

let server;
try {
  server = createServer(config);
  await server.start();
} catch (err) {
  process.stderr.write(`error: ${err.message}\n`);
  process.exit(1);
}
log(
  'server',
  `data in ${config.dataDir}, certificates from ${config.certDir}, origins ${config.allowedOrigins.join(' ')}, ` +
    `upload limit ${config.uploadLimit} bytes, token lifetime ${config.tokenTtl} s`,
);

let stopping = false;
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    if (stopping) return;
    stopping = true;
    log('server', `${signal}: stopping`);
    await server.stop();
    process.exit(0);
  });
}
