import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { checkFiles, loadAllowlist } from '../check-css.mjs';
import { readEmittedFiles } from '../lib/css-scan.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, 'fixtures');
const script = join(here, '..', 'check-css.mjs');
const allowlist = loadAllowlist(join(fixtures, 'allowlist.json'));

function run(dir, ...extra) {
  return spawnSync(process.execPath, [script, dir, '--allowlist', join(fixtures, 'allowlist.json'), ...extra], { encoding: 'utf8' });
}

describe('check-css', () => {
  it('exits non-zero and names every unsupported construct in a bad build', () => {
    const result = run(join(fixtures, 'bad'));
    assert.equal(result.status, 1, result.stdout + result.stderr);
    const report = result.stderr;
    assert.match(report, /styles\.css:1: light-dark\(\)/);
    assert.match(report, /styles\.css:2: :has\(\) in a stylesheet .*\.panel:has\(> \.hidden\)/);
    assert.match(report, /styles\.css:3: color-mix\(\) .*--mat-button-filled-disabled-container-color is not defined/);
    assert.match(report, /styles\.css:4: color-mix\(\) is not supported outside any var\(\) fallback/);
    assert.match(report, /main\.js:1: :has\(\) in a component style .*\.cdk-overlay-pane:has\(> \.mat-mdc-autocomplete-hidden\)/);
    assert.match(report, /main\.js:1: color-mix\(\) .*--mat-ripple-color is not defined/);
    // The reviewed button rule is accepted in component styles.
    assert.doesNotMatch(report, /mat-mdc-button:has/);
    assert.equal(report.split('\n').filter((line) => line.startsWith('  ')).length, 6);
  });

  it('passes a build whose color-mix() fallbacks are all overridden and whose :has() rules are reviewed', () => {
    const result = run(join(fixtures, 'good'));
    assert.equal(result.status, 0, result.stderr);
  });

  it('refuses :has() in our own stylesheets even when the selector is on the component list', () => {
    const files = [
      { path: 'styles.css', kind: 'style', text: '.mat-mdc-button:has(.material-icons, mat-icon, [matButtonIcon]){padding:0}' },
    ];
    assert.equal(checkFiles(files, allowlist).length, 1);
  });

  it('accepts a color-mix() under nested var() fallbacks when an outer token is defined', () => {
    const files = [
      {
        path: 'a.css',
        kind: 'style',
        text: ':root{--outer:red}.x{color:var(--outer, var(--inner, color-mix(in srgb, red 5%, transparent)))}',
      },
    ];
    assert.deepEqual(checkFiles(files), []);
    files[0].text = files[0].text.replace(':root{--outer:red}', '');
    assert.equal(checkFiles(files).length, 1);
  });

  it('fails when there is no build to check', () => {
    const empty = mkdtempSync(join(tmpdir(), 'check-css-'));
    writeFileSync(join(empty, 'main.js'), 'console.log(1)');
    const result = run(empty);
    assert.equal(result.status, 1);
    assert.match(result.stderr, /no stylesheet found/);
  });

  it('scans the index page, stylesheets and scripts, nothing else', () => {
    const dir = mkdtempSync(join(tmpdir(), 'check-css-'));
    for (const name of ['index.html', 'styles.css', 'chunk-A.js', 'font.woff2', 'notes.txt']) {
      writeFileSync(join(dir, name), '.a:has(b){}');
    }
    assert.deepEqual(
      readEmittedFiles(dir).map((f) => f.path),
      ['chunk-A.js', 'index.html', 'styles.css'],
    );
    assert.equal(readdirSync(dir).length, 5);
  });
});
