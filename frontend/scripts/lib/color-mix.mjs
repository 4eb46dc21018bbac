// Evaluates the color-mix() expressions that Material uses as token fallbacks, so their results can
// be written out as plain colours. Follows CSS Color 5: percentage normalisation, premultiplied
// alpha in the srgb space, and the alpha multiplier when the percentages add up to less than 100%.

const NAMED = {
  transparent: [0, 0, 0, 0],
  black: [0, 0, 0, 1],
  white: [255, 255, 255, 1],
  red: [255, 0, 0, 1],
  blue: [0, 0, 255, 1],
};

/** Parses a plain colour to [r, g, b, alpha] with r, g, b in 0..255; null when it is not one. */
export function parseColor(text) {
  const value = text.trim().toLowerCase();
  if (value in NAMED) {
    return [...NAMED[value]];
  }
  let m = /^#([0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/.exec(value);
  if (m) {
    let hex = m[1];
    if (hex.length <= 4) {
      hex = [...hex].map((c) => c + c).join('');
    }
    const channels = hex.match(/../g).map((pair) => parseInt(pair, 16));
    return [channels[0], channels[1], channels[2], channels.length === 4 ? channels[3] / 255 : 1];
  }
  m = /^rgba?\(\s*([\d.]+%?)\s*[,\s]\s*([\d.]+%?)\s*[,\s]\s*([\d.]+%?)\s*(?:[,/]\s*([\d.]+%?)\s*)?\)$/.exec(value);
  if (m) {
    const channel = (s) => (s.endsWith('%') ? (parseFloat(s) * 255) / 100 : parseFloat(s));
    const alpha = m[4] === undefined ? 1 : m[4].endsWith('%') ? parseFloat(m[4]) / 100 : parseFloat(m[4]);
    return [channel(m[1]), channel(m[2]), channel(m[3]), alpha];
  }
  return null;
}

/** Splits a function's argument list at top-level commas. */
export function splitArguments(text) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '(') {
      depth++;
    } else if (text[i] === ')') {
      depth--;
    } else if (text[i] === ',' && depth === 0) {
      parts.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  parts.push(text.slice(start).trim());
  return parts;
}

/** Replaces var(--x) (with or without fallback) by the value `lookup` gives, recursively. */
export function substituteVars(text, lookup, seen = new Set()) {
  const start = text.indexOf('var(');
  if (start === -1) {
    return text;
  }
  let depth = 0;
  let end = start + 3;
  for (; end < text.length; end++) {
    if (text[end] === '(') {
      depth++;
    } else if (text[end] === ')' && --depth === 0) {
      break;
    }
  }
  const [name, ...fallback] = splitArguments(text.slice(start + 4, end));
  let value = lookup(name);
  if (value === undefined) {
    if (fallback.length === 0) {
      throw new Error(`${name} is not defined`);
    }
    value = fallback.join(', ');
  }
  if (seen.has(name)) {
    throw new Error(`${name} refers to itself`);
  }
  const resolved = substituteVars(value, lookup, new Set([...seen, name]));
  return substituteVars(text.slice(0, start) + resolved + text.slice(end + 1), lookup, seen);
}

/** A percentage written plainly or as calc(NUMBER * PERCENT) / calc(PERCENT * NUMBER). */
function parsePercentage(text) {
  const value = text.trim();
  let m = /^([\d.]+)%$/.exec(value);
  if (m) {
    return parseFloat(m[1]);
  }
  m = /^calc\(\s*([\d.]+)\s*\*\s*([\d.]+)%\s*\)$/.exec(value) ?? /^calc\(\s*([\d.]+)%\s*\*\s*([\d.]+)\s*\)$/.exec(value);
  if (m) {
    return parseFloat(m[1]) * parseFloat(m[2]);
  }
  return null;
}

function colorAndPercentage(text) {
  const value = text.trim();
  // The percentage, when present, is the last top-level word: a number% or a calc().
  const calc = /\s(calc\(.*\))$/.exec(value);
  const plain = /\s([\d.]+%)$/.exec(value);
  const tail = calc ?? plain;
  const colorText = tail ? value.slice(0, tail.index) : value;
  const color = parseColor(colorText);
  if (!color) {
    throw new Error(`not a colour: ${colorText}`);
  }
  let percentage = null;
  if (tail) {
    percentage = parsePercentage(tail[1]);
    if (percentage === null) {
      throw new Error(`not a percentage: ${tail[1]}`);
    }
  }
  return { color, percentage };
}

/** Evaluates color-mix(in srgb, ...) whose var() references `lookup` resolves; returns [r, g, b, a]. */
export function evaluateColorMix(expression, lookup = () => undefined) {
  const text = substituteVars(expression.trim(), lookup);
  const m = /^color-mix\((.*)\)$/s.exec(text);
  if (!m) {
    throw new Error(`not a color-mix(): ${expression}`);
  }
  const [space, first, second, ...rest] = splitArguments(m[1]);
  if (rest.length > 0 || second === undefined) {
    throw new Error(`color-mix() takes a space and two colours: ${expression}`);
  }
  if (space.replace(/\s+/g, ' ') !== 'in srgb') {
    throw new Error(`only the srgb space is supported: ${expression}`);
  }
  const a = colorAndPercentage(first);
  const b = colorAndPercentage(second);
  let p1 = a.percentage;
  let p2 = b.percentage;
  if (p1 === null && p2 === null) {
    p1 = p2 = 50;
  } else if (p1 === null) {
    p1 = 100 - p2;
  } else if (p2 === null) {
    p2 = 100 - p1;
  }
  const sum = p1 + p2;
  if (sum <= 0) {
    throw new Error(`percentages add up to zero: ${expression}`);
  }
  const multiplier = Math.min(sum, 100) / 100;
  const w1 = p1 / sum;
  const w2 = p2 / sum;
  const alpha = a.color[3] * w1 + b.color[3] * w2;
  const channels = [0, 1, 2].map((i) => (alpha === 0 ? 0 : (a.color[i] * a.color[3] * w1 + b.color[i] * b.color[3] * w2) / alpha));
  return [...channels, alpha * multiplier];
}

/** CSS text for [r, g, b, a]; channels rounded to integers, alpha to four decimals. */
export function formatColor([r, g, b, a]) {
  const channel = (v) => Math.min(255, Math.max(0, Math.round(v)));
  const alpha = Math.round(a * 10000) / 10000;
  return alpha === 1 ? `rgb(${channel(r)}, ${channel(g)}, ${channel(b)})` : `rgba(${channel(r)}, ${channel(g)}, ${channel(b)}, ${alpha})`;
}
