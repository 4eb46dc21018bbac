#!/usr/bin/env node
// Writes public/assets/env.js (window.env) from a build-settings file before the Angular build.
//
//   node scripts/generate-env.mjs [settings.json] [--out FILE]
//
// Without an argument the settings come from $VELTO_ENV_JSON, else from config/env.json at the
// repository root. A deployment passes its own file so its TURN credentials never enter the source.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const DEFAULT_SETTINGS = resolve(here, '../../config/env.json');
export const DEFAULT_OUTPUT = resolve(here, '../public/assets/env.js');
// A copy named after the loopback host the relay listens on, written beside the output; not loaded.
export const LOOPBACK_COPY = 'env.localhost.js';

const FIELDS = ['production', 'ApiBaseUrl', 'WsSocketIOUrl', 'AttachmentsBaseUrl', 'coturn', 'TorDownloadUrl'];
const COTURN_FIELDS = ['host', 'username', 'password'];

function httpUrl(settings, name, problems, { trailingSlash }) {
  const value = settings[name];
  if (typeof value !== 'string' || value === '') {
    problems.push(`${name} must be a non-empty string`);
    return;
  }
  let url;
  try {
    url = new URL(value);
  } catch {
    problems.push(`${name} is not a URL: ${JSON.stringify(value)}`);
    return;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    problems.push(`${name} must be an http or https URL: ${JSON.stringify(value)}`);
  }
  if (trailingSlash === true && !value.endsWith('/')) {
    problems.push(`${name} must end with "/": ${JSON.stringify(value)}`);
  }
  if (trailingSlash === false && value.endsWith('/')) {
    problems.push(`${name} must not end with "/": ${JSON.stringify(value)}`);
  }
}

/** Checks a parsed settings record; returns the list of problems, empty when it is usable. */
export function validateSettings(settings) {
  if (settings === null || typeof settings !== 'object' || Array.isArray(settings)) {
    return ['the settings must be a JSON object'];
  }
  const problems = [];
  for (const key of Object.keys(settings)) {
    if (!FIELDS.includes(key)) {
      problems.push(`unknown field ${JSON.stringify(key)}`);
    }
  }
  if (typeof settings.production !== 'boolean') {
    problems.push('production must be true or false');
  }
  httpUrl(settings, 'ApiBaseUrl', problems, { trailingSlash: false });
  httpUrl(settings, 'WsSocketIOUrl', problems, { trailingSlash: false });
  httpUrl(settings, 'AttachmentsBaseUrl', problems, { trailingSlash: true });
  // The page the sign-in dialog opens in the system browser when Tor is missing.
  httpUrl(settings, 'TorDownloadUrl', problems, {});
  const coturn = settings.coturn;
  if (coturn === null || typeof coturn !== 'object' || Array.isArray(coturn)) {
    problems.push('coturn must be an object with host, username and password');
  } else {
    for (const key of Object.keys(coturn)) {
      if (!COTURN_FIELDS.includes(key)) {
        problems.push(`unknown field coturn.${key}`);
      }
    }
    for (const key of COTURN_FIELDS) {
      if (typeof coturn[key] !== 'string') {
        problems.push(`coturn.${key} must be a string`);
      }
    }
    if (typeof coturn.host === 'string' && !/^(\[[0-9A-Fa-f:.]+\]|[^\s:/[\]]+):\d{1,5}$/.test(coturn.host)) {
      problems.push(`coturn.host must be HOST:PORT: ${JSON.stringify(coturn.host)}`);
    }
  }
  return problems;
}

/** The text of env.js for valid settings, with a fixed field order so rebuilds are byte-identical. */
export function renderEnvScript(settings) {
  const ordered = {};
  for (const key of FIELDS) {
    ordered[key] = key === 'coturn' ? Object.fromEntries(COTURN_FIELDS.map((k) => [k, settings.coturn[k]])) : settings[key];
  }
  return (
    '// Generated from the build settings by scripts/generate-env.mjs; edit the settings, not this file.\n' +
    `window.env = ${JSON.stringify(ordered, null, 2)};\n`
  );
}

export function generateEnv(settingsPath, outputPath) {
  let text;
  try {
    text = readFileSync(settingsPath, 'utf8');
  } catch (error) {
    throw new Error(`cannot read ${settingsPath}: ${error.message}`);
  }
  let settings;
  try {
    settings = JSON.parse(text);
  } catch (error) {
    throw new Error(`${settingsPath} is not valid JSON: ${error.message}`);
  }
  const problems = validateSettings(settings);
  if (problems.length > 0) {
    throw new Error(`${settingsPath}:\n  ${problems.join('\n  ')}`);
  }
  mkdirSync(dirname(outputPath), { recursive: true });
  const script = renderEnvScript(settings);
  for (const path of [outputPath, join(dirname(outputPath), LOOPBACK_COPY)]) {
    // Write beside the target and rename, so a failed write never leaves half a file for the build.
    const temporary = `${path}.tmp-${process.pid}`;
    writeFileSync(temporary, script);
    renameSync(temporary, path);
  }
}

function parseArguments(argv) {
  let settingsPath;
  let outputPath = DEFAULT_OUTPUT;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out') {
      if (i + 1 >= argv.length) {
        throw new Error('--out needs a file name');
      }
      outputPath = resolve(argv[++i]);
    } else if (settingsPath === undefined) {
      settingsPath = resolve(argv[i]);
    } else {
      throw new Error(`unexpected argument ${JSON.stringify(argv[i])}`);
    }
  }
  settingsPath ??= process.env.VELTO_ENV_JSON ? resolve(process.env.VELTO_ENV_JSON) : DEFAULT_SETTINGS;
  return { settingsPath, outputPath };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    const { settingsPath, outputPath } = parseArguments(process.argv.slice(2));
    generateEnv(settingsPath, outputPath);
    console.log(`env.js written to ${outputPath} from ${settingsPath}`);
  } catch (error) {
    console.error(`generate-env: ${error.message}`);
    process.exit(1);
  }
}
