import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { collectFallbacks, renderPartial } from '../color-mix-tokens.mjs';
import { evaluateColorMix, formatColor, parseColor } from '../lib/color-mix.mjs';

function close(actual, expected, message) {
  assert.equal(actual.length, expected.length);
  actual.forEach((value, i) => assert.ok(Math.abs(value - expected[i]) < 1e-3, `${message}: ${actual} vs ${expected}`));
}

describe('color-mix() evaluation', () => {
  it('matches the worked examples of CSS Color 5', () => {
    // Premultiplied interpolation: rgb(53.846% 46.154% 0% / 0.325).
    close(
      evaluateColorMix('color-mix(in srgb, rgb(100% 0% 0% / 0.7) 25%, rgb(0% 100% 0% / 0.2))'),
      [0.53846 * 255, 0.46154 * 255, 0, 0.325],
      'premultiplied',
    );
    // Percentages adding up to less than 100% scale the alpha: 20% + 60% → alpha 0.8.
    close(evaluateColorMix('color-mix(in srgb, red 20%, blue 60%)'), [63.75, 0, 191.25, 0.8], 'alpha multiplier');
    // Percentages over 100% are scaled down to a sum of 100%.
    close(evaluateColorMix('color-mix(in srgb, red 100%, blue 100%)'), [127.5, 0, 127.5, 1], 'scaled');
    // No percentage at all means half and half; one given means the rest for the other.
    close(evaluateColorMix('color-mix(in srgb, #000, #fff)'), [127.5, 127.5, 127.5, 1], 'default');
    close(evaluateColorMix('color-mix(in srgb, #000 25%, #fff)'), [191.25, 191.25, 191.25, 1], 'implied');
  });

  it('resolves Material fallbacks that use theme tokens and calc() percentages', () => {
    const tokens = new Map([
      ['--mat-sys-on-surface', '#1a1b1f'],
      ['--mat-sys-pressed-state-layer-opacity', '.12'],
    ]);
    const value = evaluateColorMix(
      'color-mix(in srgb, var(--mat-sys-on-surface) calc(var(--mat-sys-pressed-state-layer-opacity) * 100%), transparent)',
      (name) => tokens.get(name),
    );
    assert.equal(formatColor(value), 'rgba(26, 27, 31, 0.12)');
  });

  it('refuses what it cannot evaluate instead of guessing', () => {
    assert.throws(() => evaluateColorMix('color-mix(in oklch, red 10%, blue)'), /srgb/);
    assert.throws(() => evaluateColorMix('color-mix(in srgb, var(--missing) 10%, blue)'), /--missing is not defined/);
    assert.throws(() => evaluateColorMix('color-mix(in srgb, currentColor 10%, blue)'), /not a colour/);
    assert.throws(() => evaluateColorMix('color-mix(in srgb, red 0%, blue 0%)'), /zero/);
  });

  it('parses the colour notations the theme emits', () => {
    assert.deepEqual(parseColor('#abc'), [170, 187, 204, 1]);
    assert.deepEqual(parseColor('#1a1b1f80'), [26, 27, 31, 128 / 255]);
    assert.deepEqual(parseColor('rgba(0, 0, 0, .2)'), [0, 0, 0, 0.2]);
    assert.equal(parseColor('light-dark(#fff, #000)'), null);
  });
});

describe('color-mix token partial', () => {
  const component = {
    path: 'button.mjs',
    text: '".a {\\n  color: var(--mat-x-color, color-mix(in srgb, var(--mat-sys-primary) 38%, transparent));\\n}\\n.b { color: var(--mat-y-color, color-mix(in srgb, var(--mat-sys-primary) 12%, transparent)); }"',
  };

  it('writes one plain value per token, sorted, from the theme values', () => {
    const fallbacks = collectFallbacks([component, component]);
    const partial = renderPartial(fallbacks, new Map([['--mat-sys-primary', '#005cbb']]), 'a test');
    const values = partial.split('\n').filter((line) => line.startsWith('  --'));
    assert.deepEqual(values, ['  --mat-x-color: rgba(0, 92, 187, 0.38);', '  --mat-y-color: rgba(0, 92, 187, 0.12);']);
    assert.match(partial, /^@mixin values \{$/m);
  });

  it('stops on a bare color-mix() or on two different fallbacks for one token', () => {
    assert.throws(
      () => collectFallbacks([{ path: 'x.css', text: '.a{color:color-mix(in srgb, red 5%, blue)}' }]),
      /not a var\(\) fallback/,
    );
    const other = { path: 'y.mjs', text: component.text.replace('38%', '40%') };
    assert.throws(() => collectFallbacks([component, other]), /two different fallbacks/);
  });
});
