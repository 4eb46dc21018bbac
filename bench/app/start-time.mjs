// Start time: from spawning the app to the page having handled its first "velto:onload"
// (the page start sets window.APP_STATE on it), and to the sign-in dialog being drawn. The driver attaches over the debugging port
// as early as it opens and polls the page every 10 ms. With VELTO_BENCH_REFERENCE naming the
// minimal page program (bench/run builds it), the same is measured up to that page's load.
//
//   node bench/app/start-time.mjs [--runs 5]      (as root; VELTO_E2E_APP names the binary)
import { performance } from 'node:perf_hooks';
import { sleep } from '../../tests/e2e/lib/procs.mjs';
import { commandLine, fmt, parseArgs, printTable, recordResult, REFERENCE, stats, withSession } from './lib.mjs';

const TARGET_MS = 1200;
const SIGNIN_TARGET_MS = 1500;
const POLL_MS = 10;

const APP = {
  urlPrefix: 'velto://app/',
  useMark: true,
  ready: () => typeof window.APP_STATE !== 'undefined',
};
// Signed out, the first screen the user can act on is the sign-in dialog: drawn, with its
// tabs in place (the dialog's opening animation starts from a visible surface).
const SIGNIN = {
  urlPrefix: 'velto://app/',
  ready: () => {
    const surface = document.querySelector('.signin-dialog .mat-mdc-dialog-surface');
    if (!surface || !surface.querySelector('[role="tab"]')) return false;
    const box = surface.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  },
};
const MINIMAL_PAGE = {
  binary: REFERENCE.binary,
  urlPrefix: REFERENCE.url,
  ready: () => document.readyState === 'complete',
};

async function measureOnce(session, name, subject) {
  const app = await session.launch({ name, binary: subject.binary });
  try {
    const page = await app.connect({ interval: POLL_MS, timeout: 60000, urlPrefix: subject.urlPrefix });
    const attached = performance.now();
    while (!(await page.evaluate(subject.ready))) {
      if (performance.now() - app.startedAt > 60000) throw new Error(`${name}: not ready within 60 s`);
      await sleep(POLL_MS);
    }
    const ready = performance.now();
    // The page's own clock (epoch-based, like ours) places its navigation and load event.
    const spawnEpoch = performance.timeOrigin + app.startedAt;
    const marks = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const handled = performance.getEntriesByName('velto:first-onload')[0];
      return { origin: performance.timeOrigin, load: nav ? nav.loadEventEnd : 0, handled: handled ? handled.startTime : NaN };
    });
    // The page marks the moment it handled the onload; polling alone would add the start that
    // follows on the same thread. Where there is no mark, the poll's time stands.
    const handledAt = subject.useMark && Number.isFinite(marks.handled) ? marks.origin + marks.handled - spawnEpoch : NaN;
    return {
      total: Number.isFinite(handledAt) ? handledAt : ready - app.startedAt,
      polled: ready - app.startedAt,
      attach: attached - app.startedAt,
      navigation: marks.origin - spawnEpoch,
      load: marks.load > 0 ? marks.origin + marks.load - spawnEpoch : NaN,
    };
  } finally {
    await app.terminate().catch(() => app.kill());
  }
}

async function series(session, prefix, subject, runs, { fresh }) {
  const out = [];
  for (let i = 0; i < runs; i++) {
    if (fresh) session.reset();
    out.push(await measureOnce(session, `${prefix}-${i + 1}`, subject));
  }
  return out;
}

const { runs } = parseArgs();
await withSession(async (session) => {
  const measured = [];
  // A usual start: data folder, store and web profile exist (made by an unmeasured start).
  session.reset();
  await measureOnce(session, 'warm-up', APP);
  measured.push({
    label: 'start to first onload handled (usual start)',
    target: `<= ${TARGET_MS} ms`,
    samples: await series(session, 'usual', APP, runs, { fresh: false }),
  });
  measured.push({
    label: 'start to the sign-in dialog drawn (usual start, signed out)',
    target: `<= ${SIGNIN_TARGET_MS} ms`,
    samples: await series(session, 'signin', SIGNIN, runs, { fresh: false }),
  });
  measured.push({
    label: 'start to first onload handled (first run, empty home)',
    target: '',
    samples: await series(session, 'first', APP, runs, { fresh: true }),
  });
  if (REFERENCE.binary) {
    session.reset();
    await measureOnce(session, 'reference-warm-up', MINIMAL_PAGE);
    measured.push({
      label: 'reference: minimal page, start to its load event',
      target: '',
      samples: await series(session, 'reference', MINIMAL_PAGE, runs, { fresh: false }),
    });
  }

  const rows = [];
  for (const { label, target, samples } of measured) {
    const total = stats(samples.map((r) => r.total));
    rows.push([label, fmt.ms(total.median), fmt.ms(total.min), fmt.ms(total.max), total.n, target]);
    for (const [part, key] of [
      ['  page navigation started', 'navigation'],
      ['  page load event ended', 'load'],
      ['  seen by polling the page', 'polled'],
      ['  driver attached (debugging port open)', 'attach'],
    ]) {
      const values = samples.map((r) => r[key]).filter((v) => Number.isFinite(v));
      if (values.length === 0) continue;
      const st = stats(values);
      rows.push([part, fmt.ms(st.median), fmt.ms(st.min), fmt.ms(st.max), st.n, '']);
    }
    recordResult({ metric: label, unit: 'ms', ...total, target, command: commandLine() });
  }
  printTable(
    'Start time from spawn (median of runs; the driver attaches over the debugging port as it opens)',
    ['measurement', 'median', 'min', 'max', 'runs', 'target'],
    rows,
  );
  for (const { label, samples } of measured) console.log(`${label}, runs (ms): ${JSON.stringify(samples.map((r) => Math.round(r.total)))}`);
});
