// Memory: proportional set size (PSS) summed over the app and all its web engine processes,
// read from /proc/<pid>/smaps_rollup 15 s after the start. No driver is attached: the
// debugging port stays closed, as in normal use. With VELTO_BENCH_REFERENCE naming the
// minimal page program (bench/run builds it), that program is measured the same way.
//
//   node bench/app/memory.mjs [--runs 5] [--after 15]   (as root; VELTO_E2E_APP names the binary)
import fs from 'node:fs';
import { sleep } from '../../tests/e2e/lib/procs.mjs';
import { commandLine, fmt, parseArgs, printTable, recordResult, REFERENCE, stats, withSession } from './lib.mjs';

const TARGET_MB = 260;

function pssKb(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return Number(/^Pss:\s+(\d+) kB/m.exec(text)[1]);
}

function role(pid, mainPid) {
  if (pid === mainPid) return 'main process (browser)';
  // The web engine rewrites its helpers' command lines into one space-separated string.
  const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
  const type = args.find((a) => a.startsWith('--type='))?.slice(7) ?? 'other';
  const utility = args.find((a) => a.startsWith('--utility-sub-type='))?.slice(19);
  return utility ? `${type} (${utility})` : type;
}

async function measureOnce(session, name, afterSeconds, binary) {
  const app = await session.launch({ name, debugPort: false, binary });
  try {
    await sleep(afterSeconds * 1000);
    if (!app.running) throw new Error(`${name} ended before the measurement`);
    // The app logs every page load; the reference has no such line.
    if (!binary && !app.stderr.includes('domReady')) throw new Error(`${name}: the page had not loaded after ${afterSeconds} s`);
    const perRole = {};
    let total = 0;
    const pids = app.processes();
    for (const pid of pids) {
      const kb = pssKb(pid);
      const r = role(pid, app.pid);
      perRole[r] = (perRole[r] ?? 0) + kb;
      total += kb;
    }
    return { total, perRole, count: pids.length };
  } finally {
    await app.terminate().catch(() => app.kill());
  }
}

function rowsFor(label, samples, target) {
  const total = stats(samples.map((s) => s.total));
  const rows = [[label, fmt.mb(total.median), fmt.mb(total.min), fmt.mb(total.max), total.n, target]];
  for (const r of [...new Set(samples.flatMap((s) => Object.keys(s.perRole)))]) {
    const part = stats(samples.map((s) => s.perRole[r] ?? 0));
    rows.push([`  ${r}`, fmt.mb(part.median), fmt.mb(part.min), fmt.mb(part.max), part.n, '']);
  }
  recordResult({
    metric: label,
    unit: 'MB',
    median: total.median / 1024,
    min: total.min / 1024,
    max: total.max / 1024,
    n: total.n,
    target,
    command: commandLine(),
  });
  return rows;
}

const { runs, after } = parseArgs(undefined, { runs: 5, after: 15 });
await withSession(async (session) => {
  session.reset();
  const app = [];
  for (let i = 0; i < runs; i++) app.push(await measureOnce(session, `memory-${i + 1}`, after));
  const rows = rowsFor(`PSS of the app's process tree ${after} s after start`, app, `<= ${TARGET_MB} MB`);
  const counts = { app: app.map((s) => s.count) };
  if (REFERENCE.binary) {
    const reference = [];
    for (let i = 0; i < runs; i++) reference.push(await measureOnce(session, `reference-${i + 1}`, after, REFERENCE.binary));
    rows.push(...rowsFor(`reference: minimal page, ${after} s after start`, reference, ''));
    counts.reference = reference.map((s) => s.count);
  }
  printTable('Memory (PSS; MB = 1024 kB; median of runs)', ['measurement', 'median', 'min', 'max', 'runs', 'target'], rows);
  console.log(`Processes per run: ${JSON.stringify(counts)}`);
});
