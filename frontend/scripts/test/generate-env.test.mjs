import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

import { renderEnvScript, validateSettings } from '../generate-env.mjs';

const script = join(dirname(fileURLToPath(import.meta.url)), '..', 'generate-env.mjs');

const VALID = {
  production: false,
  ApiBaseUrl: 'http://localhost:8080',
  WsSocketIOUrl: 'http://localhost:8080',
  AttachmentsBaseUrl: 'http://localhost:8080/',
  coturn: { host: 'localhost:3478', username: 'alice', password: 'p"</script>\u2028' },
  TorDownloadUrl: 'https://tor.example/download/',
};

function with_(changes) {
  return { ...structuredClone(VALID), ...changes };
}

function runIn(scriptText) {
  const sandbox = { window: {} };
  vm.runInNewContext(scriptText, sandbox);
  // Plain copy: objects from another realm never compare equal by prototype.
  return JSON.parse(JSON.stringify(sandbox.window.env));
}

describe('generate-env', () => {
  it('writes a classic script that sets window.env to exactly the settings', () => {
    assert.deepEqual(validateSettings(VALID), []);
    const text = renderEnvScript(VALID);
    assert.doesNotMatch(text, /\b(import|export)\b/);
    assert.deepEqual(runIn(text), VALID);
  });

  it('refuses settings the page cannot use, naming the field', () => {
    const cases = [
      [[], /JSON object/],
      [with_({ production: 'false' }), /production must be true or false/],
      [with_({ ApiBaseUrl: 'http://localhost:8080/' }), /ApiBaseUrl must not end with "\/"/],
      [with_({ WsSocketIOUrl: 'localhost:8080' }), /WsSocketIOUrl must be an http or https URL/],
      [with_({ AttachmentsBaseUrl: 'http://localhost:8080' }), /AttachmentsBaseUrl must end with "\/"/],
      [with_({ ApiBaseUrl: undefined }), /ApiBaseUrl must be a non-empty string/],
      [with_({ coturn: 'localhost:3478' }), /coturn must be an object/],
      [with_({ coturn: { host: 'localhost', username: 'u', password: 'p' } }), /coturn.host must be HOST:PORT/],
      [with_({ coturn: { host: 'localhost:3478', username: 'u' } }), /coturn.password must be a string/],
      [with_({ ApiBaseURL: 'http://x' }), /unknown field "ApiBaseURL"/],
      [with_({ TorDownloadUrl: 'javascript:alert(1)' }), /TorDownloadUrl must be an http or https URL/],
    ];
    for (const [settings, expected] of cases) {
      const problems = validateSettings(settings);
      assert.ok(
        problems.some((p) => expected.test(p)),
        `${JSON.stringify(settings)} → ${problems}`,
      );
    }
    assert.deepEqual(validateSettings(with_({ coturn: { host: '[::1]:3478', username: '', password: '' } })), []);
  });

  it('takes another settings file and output path on the command line and keeps the old output on error', () => {
    const dir = mkdtempSync(join(tmpdir(), 'generate-env-'));
    const settings = join(dir, 'env.json');
    const output = join(dir, 'out', 'env.js');
    writeFileSync(settings, JSON.stringify(with_({ production: true })));
    let result = spawnSync(process.execPath, [script, settings, '--out', output], { encoding: 'utf8' });
    assert.equal(result.status, 0, result.stderr);
    const first = readFileSync(output, 'utf8');
    assert.equal(runIn(first).production, true);

    writeFileSync(settings, '{ "production": true, ');
    result = spawnSync(process.execPath, [script, settings, '--out', output], { encoding: 'utf8' });
    assert.equal(result.status, 1);
    assert.match(result.stderr, /is not valid JSON/);
    assert.equal(readFileSync(output, 'utf8'), first);
  });

  it('reads the settings file named by VELTO_ENV_JSON when no argument is given', () => {
    const dir = mkdtempSync(join(tmpdir(), 'generate-env-'));
    const settings = join(dir, 'deploy.json');
    const output = join(dir, 'env.js');
    writeFileSync(settings, JSON.stringify(with_({ ApiBaseUrl: 'https://relay.example:8443' })));
    const result = spawnSync(process.execPath, [script, '--out', output], {
      encoding: 'utf8',
      env: { ...process.env, VELTO_ENV_JSON: settings },
    });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(runIn(readFileSync(output, 'utf8')).ApiBaseUrl, 'https://relay.example:8443');
  });
});
