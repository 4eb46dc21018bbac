// Text-level scanning of emitted styles. Works on stylesheets, on index.html and on the component
// styles that Angular compiles into script chunks as string literals, so it never parses CSS fully:
// it walks parentheses around each match and stops at declaration or string boundaries.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, relative } from 'node:path';

const SCANNED = new Set(['.css', '.js', '.mjs', '.html']);

/** Every emitted file whose text can carry CSS, as { path, kind, text }; kind is "style" or "script". */
export function readEmittedFiles(root) {
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) {
        walk(path);
      } else if (SCANNED.has(extname(name))) {
        const kind = extname(name) === '.css' || extname(name) === '.html' ? 'style' : 'script';
        files.push({ path: relative(root, path), kind, text: readFileSync(path, 'utf8') });
      }
    }
  };
  walk(root);
  return files;
}

export function lineOf(text, index) {
  let line = 1;
  for (let i = 0; i < index; i++) {
    if (text.charCodeAt(i) === 10) {
      line++;
    }
  }
  return line;
}

/** Collapses whitespace and the "\n" escapes of script string literals. */
export function normalize(fragment) {
  return fragment
    .replace(/\\[nrt]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

export function indicesOf(text, needle) {
  const found = [];
  const lower = text.toLowerCase();
  for (let i = lower.indexOf(needle); i !== -1; i = lower.indexOf(needle, i + 1)) {
    found.push(i);
  }
  return found;
}

const BOUNDARY = new Set(['{', '}', ';', '"', "'", '`']);

/**
 * The custom properties of the var() calls that enclose position `index`, innermost first.
 * For `var(--a, color-mix(...))` at the color-mix it returns ["--a"].
 */
export function enclosingVarTokens(text, index) {
  const tokens = [];
  let depth = 0;
  for (let i = index - 1; i >= 0; i--) {
    const c = text[i];
    if (c === ')') {
      depth++;
    } else if (c === '(') {
      if (depth > 0) {
        depth--;
        continue;
      }
      if (text.slice(Math.max(0, i - 3), i).toLowerCase() === 'var') {
        const argument = /^\s*(--[A-Za-z0-9_-]+)/.exec(text.slice(i + 1, index));
        if (argument) {
          tokens.push(argument[1]);
        }
      }
    } else if (depth === 0 && BOUNDARY.has(c)) {
      break;
    }
  }
  return tokens;
}

/** The text from `index` to the parenthesis that closes the call starting there, inclusive. */
export function balancedCall(text, index) {
  const open = text.indexOf('(', index);
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === '(') {
      depth++;
    } else if (text[i] === ')') {
      depth--;
      if (depth === 0) {
        return text.slice(index, i + 1);
      }
    }
  }
  return null;
}

/** The selector (list) of the rule whose prelude contains `index`. */
export function selectorAround(text, index) {
  let start = index;
  while (start > 0 && !BOUNDARY.has(text[start - 1])) {
    start--;
  }
  let end = index;
  while (end < text.length && !BOUNDARY.has(text[end])) {
    end++;
  }
  return normalize(text.slice(start, end));
}

const DEFINITION = /(?<![A-Za-z0-9_-])(--[A-Za-z0-9_-]+)\s*:/g;

/** Custom properties declared anywhere in the texts, mapped to their first declared value. */
export function customPropertyDefinitions(texts) {
  const definitions = new Map();
  for (const text of texts) {
    for (const match of text.matchAll(DEFINITION)) {
      const valueStart = match.index + match[0].length;
      let depth = 0;
      let end = valueStart;
      for (; end < text.length; end++) {
        const c = text[end];
        if (c === '(') {
          depth++;
        } else if (c === ')') {
          if (depth === 0) {
            break;
          }
          depth--;
        } else if (depth === 0 && (c === ';' || c === '}' || c === '"' || c === "'" || c === '`')) {
          break;
        }
      }
      if (!definitions.has(match[1])) {
        definitions.set(match[1], normalize(text.slice(valueStart, end)));
      }
    }
  }
  return definitions;
}
