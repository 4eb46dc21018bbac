import path from 'node:path';
import { fileURLToPath } from 'node:url';

const serverRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// Each setting: its command-line flag, its environment variable, its default and its parser.
// A flag wins over the variable, the variable over the default.
const SETTINGS = {
  port: { flag: '--port', env: 'VELTO_PORT', fallback: '8443', parse: parsePort },
  host: { flag: '--host', env: 'VELTO_HOST', fallback: '127.0.0.1', parse: parseText },
  torPort: { flag: '--tor-port', env: 'VELTO_TOR_PORT', fallback: '', parse: parseOptionalPort },
  certDir: {
    flag: '--cert-dir',
    env: 'VELTO_CERT_DIR',
    fallback: path.join(serverRoot, 'certs'),
    parse: parsePath,
  },
  dataDir: {
    flag: '--data-dir',
    env: 'VELTO_DATA_DIR',
    fallback: path.join(serverRoot, 'data'),
    parse: parsePath,
  },
  jwtSecretFile: { flag: '--jwt-secret-file', env: 'VELTO_JWT_SECRET_FILE', fallback: '', parse: parseOptionalPath },
  tokenTtl: { flag: '--token-ttl', env: 'VELTO_TOKEN_TTL', fallback: '24h', parse: parseDuration },
  allowedOrigins: {
    flag: '--allowed-origin',
    env: 'VELTO_ALLOWED_ORIGINS',
    fallback: '*',
    parse: parseOrigins,
  },
  uploadLimit: { flag: '--upload-limit', env: 'VELTO_UPLOAD_LIMIT', fallback: '25m', parse: parseSize },
};

export const USAGE = `Usage: node src/main.js [options]

Options (each also read from the environment variable shown; a flag wins):
  --port N               VELTO_PORT              TCP port, 0 for any free one (8443)
  --host ADDR            VELTO_HOST              address to listen on (127.0.0.1)
  --tor-port N           VELTO_TOR_PORT          also serve plain HTTP on this port of 127.0.0.1, for a
                                                 Tor onion service to forward to (off)
  --cert-dir DIR         VELTO_CERT_DIR          server.pem, server.key and optional ca.pem (server/certs)
  --data-dir DIR         VELTO_DATA_DIR          database, uploads and generated secret (server/data)
  --jwt-secret-file F    VELTO_JWT_SECRET_FILE   file holding the token signing secret
                         VELTO_JWT_SECRET        the secret itself (environment only)
                                                 neither given: DATA_DIR/jwt.secret, made on first run
  --token-ttl T          VELTO_TOKEN_TTL         token lifetime: seconds, or a number with s, m, h or d (24h)
  --allowed-origin LIST  VELTO_ALLOWED_ORIGINS   comma-separated browser origins allowed to read answers,
                                                 or * for any (*)
  --upload-limit SIZE    VELTO_UPLOAD_LIMIT      largest accepted file: bytes, or a number with k, m or g
                                                 (binary multiples) (25m)
  --help                                         show this text
`;

export class ConfigError extends Error {}

function parseText(value, name) {
  if (value.trim() === '') throw new ConfigError(`${name}: empty value`);
  return value.trim();
}

function parsePath(value, name) {
  return path.resolve(parseText(value, name));
}

function parseOptionalPath(value) {
  return value.trim() === '' ? '' : path.resolve(value.trim());
}

function parseOptionalPort(value, name) {
  return value.trim() === '' ? null : parsePort(value, name);
}

function parsePort(value, name) {
  if (!/^\d{1,5}$/.test(value.trim())) throw new ConfigError(`${name}: not a port number: ${value}`);
  const port = Number(value);
  if (port > 65535) throw new ConfigError(`${name}: port out of range: ${value}`);
  return port;
}

export function parseDuration(value, name = 'duration') {
  const match = /^(\d+)\s*([smhd]?)$/i.exec(String(value).trim());
  if (!match) throw new ConfigError(`${name}: not a duration: ${value}`);
  const unit = { '': 1, s: 1, m: 60, h: 3600, d: 86400 }[match[2].toLowerCase()];
  const seconds = Number(match[1]) * unit;
  if (seconds < 1) throw new ConfigError(`${name}: must be at least one second`);
  return seconds;
}

export function parseSize(value, name = 'size') {
  const match = /^(\d+)\s*([kmg]?)(i?b)?$/i.exec(String(value).trim());
  if (!match) throw new ConfigError(`${name}: not a size: ${value}`);
  const unit = { '': 1, k: 1024, m: 1024 ** 2, g: 1024 ** 3 }[match[2].toLowerCase()];
  const bytes = Number(match[1]) * unit;
  if (!Number.isSafeInteger(bytes) || bytes < 1) throw new ConfigError(`${name}: out of range: ${value}`);
  return bytes;
}

function parseOrigins(value, name) {
  const origins = value
    .split(',')
    .map((entry) => entry.trim().replace(/\/+$/, ''))
    .filter(Boolean);
  if (origins.length === 0) throw new ConfigError(`${name}: no origin given`);
  for (const origin of origins) {
    if (origin === '*') continue;
    let url;
    try {
      url = new URL(origin);
    } catch {
      throw new ConfigError(`${name}: not an origin: ${origin}`);
    }
    if (url.origin !== origin) throw new ConfigError(`${name}: not an origin (scheme://host[:port]): ${origin}`);
  }
  return origins;
}

// Reads the settings from argv (without the node and script entries) and env.
// Returns { help: true } when --help was asked for.
export function loadConfig(argv = [], env = process.env) {
  const flags = new Map();
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') return { help: true };
    const [flag, inline] = arg.includes('=') ? [arg.slice(0, arg.indexOf('=')), arg.slice(arg.indexOf('=') + 1)] : [arg];
    const known = Object.values(SETTINGS).some((setting) => setting.flag === flag);
    if (!known) throw new ConfigError(`unknown option: ${flag}`);
    if (inline !== undefined) {
      flags.set(flag, inline);
    } else {
      if (i + 1 >= argv.length) throw new ConfigError(`${flag}: value missing`);
      flags.set(flag, argv[++i]);
    }
  }
  const config = {};
  for (const [key, setting] of Object.entries(SETTINGS)) {
    const fromFlag = flags.get(setting.flag);
    const fromEnv = env[setting.env];
    const [raw, name] =
      fromFlag !== undefined
        ? [fromFlag, setting.flag]
        : fromEnv !== undefined && fromEnv !== ''
          ? [fromEnv, setting.env]
          : [setting.fallback, setting.flag];
    config[key] = setting.parse(raw, name);
  }
  config.jwtSecret = env.VELTO_JWT_SECRET || '';
  return config;
}
