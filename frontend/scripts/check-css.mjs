#!/usr/bin/env node
// Fails the build when the emitted styles use CSS that the shell's web view (Chromium 102) drops:
//   - light-dark()                       anywhere;
//   - :has()                             in our stylesheets and index.html; in component styles
//                                        compiled into scripts only for selectors reviewed in
//                                        css-has-allowlist.json (the engine drops just those rules);
//   - color-mix()                        unless it is the fallback of a var() whose custom property
//                                        is defined in the emitted styles, so the fallback never applies.
//
//   node scripts/check-css.mjs [DIST_DIR] [--allowlist FILE]
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { customPropertyDefinitions, enclosingVarTokens, indicesOf, lineOf, readEmittedFiles, selectorAround } from './lib/css-scan.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const DEFAULT_ALLOWLIST = resolve(here, 'css-has-allowlist.json');

export function loadAllowlist(path) {
  const entries = JSON.parse(readFileSync(path, 'utf8'));
  if (!Array.isArray(entries) || entries.some((e) => typeof e?.selector !== 'string' || typeof e?.reason !== 'string')) {
    throw new Error(`${path}: expected a list of { "selector", "reason" } entries`);
  }
  return new Set(entries.map((e) => e.selector));
}

/** Problems in the given emitted files, as readable one-line messages; empty when all is well. */
export function checkFiles(files, allowedHasSelectors = new Set()) {
  const problems = [];
  const defined = customPropertyDefinitions(files.map((f) => f.text));
  const at = (file, index) => `${file.path}:${lineOf(file.text, index)}`;

  for (const file of files) {
    for (const index of indicesOf(file.text, 'light-dark(')) {
      problems.push(`${at(file, index)}: light-dark() is not supported: ${selectorAround(file.text, index).slice(0, 120)}`);
    }
    for (const index of indicesOf(file.text, ':has(')) {
      const selector = selectorAround(file.text, index);
      if (file.kind === 'script' && allowedHasSelectors.has(selector)) {
        continue;
      }
      const where = file.kind === 'script' ? 'a component style' : 'a stylesheet';
      problems.push(`${at(file, index)}: :has() in ${where} is not supported: ${selector}`);
    }
    for (const index of indicesOf(file.text, 'color-mix(')) {
      const tokens = enclosingVarTokens(file.text, index);
      if (tokens.some((token) => defined.has(token))) {
        continue;
      }
      const what = tokens.length === 0 ? 'outside any var() fallback' : `and ${tokens.join(', ')} is not defined`;
      problems.push(`${at(file, index)}: color-mix() is not supported ${what}`);
    }
  }
  return problems;
}

function main(argv) {
  let dist = resolve(here, '../dist');
  let allowlistPath = DEFAULT_ALLOWLIST;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--allowlist') {
      allowlistPath = resolve(argv[++i] ?? '');
    } else {
      dist = resolve(argv[i]);
    }
  }
  const files = readEmittedFiles(dist);
  if (!files.some((f) => f.path.endsWith('.css'))) {
    throw new Error(`no stylesheet found under ${dist}; run the build first`);
  }
  const problems = checkFiles(files, loadAllowlist(allowlistPath));
  if (problems.length > 0) {
    console.error(`check-css: ${problems.length} problem(s) for the Chromium 102 web view:`);
    for (const problem of problems) {
      console.error(`  ${problem}`);
    }
    console.error('Fix the styles, or regenerate src/styles/_color-mix-tokens.scss with `npm run color-mix-tokens`.');
    return 1;
  }
  console.log(`check-css: ${files.length} emitted files clean (no light-dark(), no unreviewed :has(), no unresolved color-mix())`);
  return 0;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (error) {
    console.error(`check-css: ${error.message}`);
    process.exitCode = 1;
  }
}
