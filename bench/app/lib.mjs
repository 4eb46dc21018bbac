// Shared by the app benchmarks: argument parsing, statistics, tables, and a session (test
// user, Xvfb, session bus) from the end-to-end harness. These are measurements: nothing here
// passes or fails on a figure.
import fs from 'node:fs';
import path from 'node:path';
import { startSession } from '../../tests/e2e/lib/session.mjs';

/** The minimal page program on the same web engine (bench/run builds it), if any. */
export const REFERENCE = {
  binary: process.env.VELTO_BENCH_REFERENCE || null,
  url: 'https://minimal-page.invalid/',
};

/** --runs N (default 5) and any --name value pairs. */
export function parseArgs(argv = process.argv.slice(2), defaults = { runs: 5 }) {
  const options = { ...defaults };
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([\w-]+)(?:=(.*))?$/.exec(argv[i]);
    if (!m) throw new Error(`unexpected argument ${argv[i]}`);
    const value = m[2] ?? argv[++i];
    options[m[1]] = Number.isNaN(Number(value)) ? value : Number(value);
  }
  return options;
}

export function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return { median, min: sorted[0], max: sorted[sorted.length - 1], n: sorted.length };
}

/** Prints rows (arrays of cells) under a header, columns padded to fit. */
export function printTable(title, header, rows) {
  const all = [header, ...rows].map((row) => row.map(String));
  const widths = header.map((_, i) => Math.max(...all.map((row) => row[i].length)));
  const line = (row) => row.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  ');
  console.log(`\n${title}`);
  console.log(line(all[0]));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const row of all.slice(1)) console.log(line(row));
}

/**
 * Appends one result to the file named by VELTO_BENCH_RESULTS (bench/run's summary).
 * result: {metric, unit, median, min, max, n, target, command}
 */
export function recordResult(result) {
  const file = process.env.VELTO_BENCH_RESULTS;
  if (file) fs.appendFileSync(file, JSON.stringify(result) + '\n');
}

export function commandLine() {
  return ['node', path.relative(process.cwd(), process.argv[1]), ...process.argv.slice(2)].join(' ');
}

/** Runs fn(session) in a fresh harness session and always stops it. */
export async function withSession(fn) {
  const session = await startSession();
  const stop = () => session.killAllNow();
  process.once('SIGINT', () => {
    stop();
    process.exit(130);
  });
  process.once('SIGTERM', () => {
    stop();
    process.exit(143);
  });
  try {
    return await fn(session);
  } finally {
    await session.stop();
  }
}

export const fmt = {
  ms: (v) => `${Math.round(v)} ms`,
  s: (v) => `${(v / 1000).toFixed(3)} s`,
  mb: (kb) => `${(kb / 1024).toFixed(1)} MB`,
};
