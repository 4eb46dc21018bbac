// Bridge round trips: 1,000 sequential calls of a bound method from the page, each awaited
// before the next (timed in the page with performance.now()), and, for comparison, 1,000
// calls in flight together.
//
//   node bench/app/bridge-calls.mjs [--runs 5] [--calls 1000]   (as root; VELTO_E2E_APP names the binary)
import { callApp, nextEvent } from '../../tests/e2e/lib/page.mjs';
import { commandLine, fmt, parseArgs, printTable, recordResult, stats, withSession } from './lib.mjs';

const TARGET_MS = 350;

const { runs, calls } = parseArgs(undefined, { runs: 5, calls: 1000 });
await withSession(async (session) => {
  session.reset();
  const app = await session.launch({ name: 'bridge' });
  try {
    const page = await app.connect();
    await nextEvent(page, 'velto:onload', 10000);
    const saved = await callApp(page, 'SaveSettingValue', 'Language', 'en');
    if (!saved.resolved) throw new Error(`cannot save the key the benchmark reads: ${saved.error}`);

    const sequential = (n) =>
      page.evaluate(async (count) => {
        const start = performance.now();
        for (let i = 0; i < count; i++) {
          const value = await window.velto.App.ReadSettingValue('Language');
          if (value !== 'en') throw new Error(`unexpected value ${value}`);
        }
        return performance.now() - start;
      }, n);
    const parallel = (n) =>
      page.evaluate(async (count) => {
        const start = performance.now();
        const values = await Promise.all(Array.from({ length: count }, () => window.velto.App.ReadSettingValue('Language')));
        if (values.some((v) => v !== 'en')) throw new Error('unexpected value');
        return performance.now() - start;
      }, n);

    await sequential(100); // warm-up
    const seq = [];
    const par = [];
    for (let i = 0; i < runs; i++) {
      seq.push(await sequential(calls));
      par.push(await parallel(calls));
    }
    const s = stats(seq);
    const p = stats(par);
    printTable(
      `Bridge calls from the page (median of runs)`,
      ['measurement', 'median', 'min', 'max', 'runs', 'target'],
      [
        [`${calls} sequential ReadSettingValue calls`, fmt.ms(s.median), fmt.ms(s.min), fmt.ms(s.max), s.n, `<= ${TARGET_MS} ms`],
        [`  per call`, `${((s.median / calls) * 1000).toFixed(0)} us`, '', '', '', ''],
        [`${calls} ReadSettingValue calls in flight together`, fmt.ms(p.median), fmt.ms(p.min), fmt.ms(p.max), p.n, ''],
      ],
    );
    recordResult({
      metric: `${calls} sequential bridge calls`,
      unit: 'ms',
      ...s,
      target: `<= ${TARGET_MS} ms`,
      reference: '',
      command: commandLine(),
    });
    recordResult({
      metric: `${calls} bridge calls in flight together`,
      unit: 'ms',
      ...p,
      target: '',
      reference: '',
      command: commandLine(),
    });
  } finally {
    await app.terminate().catch(() => app.kill());
  }
});
