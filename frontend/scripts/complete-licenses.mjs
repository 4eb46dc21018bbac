#!/usr/bin/env node
// Completes the build's licence notices and puts them at the root of the served site.
//
//   node scripts/complete-licenses.mjs OUTPUT_DIR
//
// The builder lists only the packages bundled from scripts and stylesheets. Files copied by
// asset rules (the icon fonts, the WebRTC wrapper) and fonts pulled in from CSS are shipped
// all the same, so their notices are added here in the builder's own layout.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const modules = resolve(here, '../node_modules');

/** Packages shipped as files rather than bundled code. */
export const COPIED_PACKAGES = ['material-icons', 'simple-peer', '@fontsource/roboto'];

function notice(name) {
  const manifest = JSON.parse(readFileSync(join(modules, name, 'package.json'), 'utf8'));
  const license = readFileSync(join(modules, name, 'LICENSE'), 'utf8').trim();
  return ['-'.repeat(80), `Package: ${name}`, `License: ${JSON.stringify(manifest.license)}`, '', license, ''].join('\n');
}

export function completeLicenses(outputDir) {
  // With an explicit output path the page lands in browser/ and the notices one level up.
  const site = existsSync(join(outputDir, 'browser', 'index.html')) ? join(outputDir, 'browser') : outputDir;
  const candidates = [join(site, '3rdpartylicenses.txt'), join(outputDir, '3rdpartylicenses.txt')];
  const source = candidates.find((file) => existsSync(file));
  let text = source ? readFileSync(source, 'utf8') : '';
  for (const name of COPIED_PACKAGES) {
    if (!text.includes(`Package: ${name}\n`)) {
      text = `${text.trimEnd()}\n\n${notice(name)}`;
    }
  }
  const target = join(site, '3rdpartylicenses.txt');
  writeFileSync(target, text.trimStart());
  return target;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const outputDir = process.argv[2];
  if (!outputDir) {
    console.error('usage: complete-licenses.mjs OUTPUT_DIR');
    process.exit(2);
  }
  console.log(`licence notices: ${completeLicenses(resolve(outputDir))}`);
}
