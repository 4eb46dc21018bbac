// Prints the results the app benchmarks appended to a JSON lines file, as one table.
//   node bench/app/summary.mjs results.jsonl
import fs from 'node:fs';
import { printTable } from './lib.mjs';

const file = process.argv[2];
const results = fs.existsSync(file)
  ? fs
      .readFileSync(file, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => JSON.parse(line))
  : [];
if (results.length === 0) {
  console.log('no app benchmark results');
  process.exit(0);
}
const number = (v, unit) => (unit === 'ms' ? `${Math.round(v)} ms` : `${v.toFixed(1)} ${unit}`);
printTable(
  'Summary of the app benchmarks (medians)',
  ['measurement', 'median', 'min', 'max', 'runs', 'target'],
  results.map((r) => [r.metric, number(r.median, r.unit), number(r.min, r.unit), number(r.max, r.unit), r.n, r.target || '-']),
);
console.log('\nCommands:');
for (const command of [...new Set(results.map((r) => r.command))]) console.log(`  ${command}`);
