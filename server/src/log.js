// One line per event on standard output: time, bracketed area, text. Callers pass only
// identifiers and counts here; passwords, tokens and key material never reach a log line.
let quiet = false;

export function setQuiet(value) {
  quiet = value;
}

export function log(area, text) {
  if (quiet) return;
  process.stdout.write(`${new Date().toISOString()} [${area}] ${text}\n`);
}
