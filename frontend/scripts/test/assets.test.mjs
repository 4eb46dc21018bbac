// The files the UI ships besides its code: pictures, ringtone, icons, fonts, the WebRTC wrapper and the
// dictionaries, at their paths, sizes and formats. Checked on what angular.json's copy rules make of
// public/ and node_modules/, and, with VELTO_UI_DIST=<the folder the shell embeds>, on a finished build:
//
//   node --test scripts/test/
//   npm run build && VELTO_UI_DIST=dist node --test scripts/test/assets.test.mjs
//   npx ng build --output-path /tmp/ui && VELTO_UI_DIST=/tmp/ui/browser node --test scripts/test/assets.test.mjs
//
// (A path given on the command line puts the page under browser/ and the licence notices beside it.)
//
// Formats are read from the files' own headers, so no image or audio tool is needed.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { crc32, deflateSync } from 'node:zlib';

import { DEFAULT_OUTPUT, generateEnv } from '../generate-env.mjs';

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(frontend, 'package.json'));
// The glob library and Sass compiler the build itself uses, found from the builder package.
const fromBuilder = createRequire(require.resolve('@angular/build/package.json'));

// ---------------------------------------------------------------------------------------------------
// Header readers. Each returns what it found or throws an Error saying why the bytes are not a file of
// that kind.

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const PNG_COLOUR_TYPES = { 0: 'grey', 2: 'rgb', 3: 'palette', 4: 'grey+alpha', 6: 'rgb+alpha' };

/** Walks every chunk (length, type, CRC) from IHDR to IEND. */
export function readPng(bytes) {
  if (bytes.length < 8 || !bytes.subarray(0, 8).equals(PNG_SIGNATURE)) {
    throw new Error('no PNG signature');
  }
  let offset = 8;
  let header;
  let sawData = false;
  for (;;) {
    if (offset + 12 > bytes.length) {
      throw new Error(`truncated before IEND (at byte ${offset})`);
    }
    const length = bytes.readUInt32BE(offset);
    const type = bytes.toString('latin1', offset + 4, offset + 8);
    const end = offset + 12 + length;
    if (end > bytes.length) {
      throw new Error(`chunk ${type} runs past the end of the file`);
    }
    const expected = bytes.readUInt32BE(end - 4);
    if (crc32(bytes.subarray(offset + 4, end - 4)) !== expected) {
      throw new Error(`chunk ${type} fails its CRC`);
    }
    if (header === undefined) {
      if (type !== 'IHDR' || length !== 13) {
        throw new Error('the first chunk is not IHDR');
      }
      const data = bytes.subarray(offset + 8, offset + 8 + 13);
      header = {
        format: 'png',
        width: data.readUInt32BE(0),
        height: data.readUInt32BE(4),
        bitDepth: data[8],
        colour: PNG_COLOUR_TYPES[data[9]] ?? `unknown type ${data[9]}`,
      };
    }
    sawData ||= type === 'IDAT';
    if (type === 'IEND') {
      if (!sawData) {
        throw new Error('no image data');
      }
      return header;
    }
    offset = end;
  }
}

/** Finds the frame header (SOFn) among the segments before the scan. */
export function readJpeg(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) {
    throw new Error('no JPEG start-of-image marker');
  }
  let offset = 2;
  while (offset + 4 <= bytes.length) {
    if (bytes[offset] !== 0xff) {
      throw new Error(`no marker at byte ${offset}`);
    }
    const marker = bytes[offset + 1];
    if (marker === 0xff) {
      offset += 1; // fill byte
      continue;
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      offset += 2;
      continue;
    }
    if (marker === 0xd9 || marker === 0xda) {
      break;
    }
    const length = bytes.readUInt16BE(offset + 2);
    if (length < 2 || offset + 2 + length > bytes.length) {
      throw new Error(`segment ${marker.toString(16)} runs past the end of the file`);
    }
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isFrame) {
      if (length < 8) {
        throw new Error('frame header too short');
      }
      const info = {
        format: 'jpeg',
        height: bytes.readUInt16BE(offset + 5),
        width: bytes.readUInt16BE(offset + 7),
        components: bytes[offset + 9],
        progressive: marker === 0xc2,
      };
      // Without the end-of-image marker the picture was cut short.
      if (bytes[bytes.length - 2] !== 0xff || bytes[bytes.length - 1] !== 0xd9) {
        throw new Error('no end-of-image marker');
      }
      return info;
    }
    offset += 2 + length;
  }
  throw new Error('no frame header before the image data');
}

const MP3_BITRATES = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320];
const MP3_RATES = [44100, 48000, 32000];
const MP3_MODES = ['stereo', 'joint stereo', 'dual channel', 'mono'];

/**
 * MPEG-1 Layer III: skips an ID3v2 tag, then follows the frames one by one to the end of the file (or
 * an ID3v1 tag), so a cut or a foreign byte in the middle is found. Reports every bitrate, sample rate
 * and channel mode met.
 */
export function readMp3(bytes) {
  let offset = 0;
  if (bytes.length >= 10 && bytes.toString('latin1', 0, 3) === 'ID3') {
    const size = ((bytes[6] & 0x7f) << 21) | ((bytes[7] & 0x7f) << 14) | ((bytes[8] & 0x7f) << 7) | (bytes[9] & 0x7f);
    offset = 10 + size + (bytes[5] & 0x10 ? 10 : 0);
  }
  let end = bytes.length;
  if (end >= 128 && bytes.toString('latin1', end - 128, end - 125) === 'TAG') {
    end -= 128;
  }
  const bitrates = new Set();
  const rates = new Set();
  const modes = new Set();
  let frames = 0;
  while (offset < end) {
    if (offset + 4 > end) {
      throw new Error(`truncated frame header at byte ${offset}`);
    }
    const header = bytes.readUInt32BE(offset);
    if (header >>> 21 !== 0x7ff) {
      throw new Error(`no frame sync at byte ${offset}`);
    }
    const version = (header >>> 19) & 3;
    const layer = (header >>> 17) & 3;
    if (version !== 3 || layer !== 1) {
      throw new Error(`frame at byte ${offset} is not MPEG-1 Layer III`);
    }
    const bitrate = MP3_BITRATES[(header >>> 12) & 15];
    const rate = MP3_RATES[(header >>> 10) & 3];
    if (!bitrate || !rate) {
      throw new Error(`frame at byte ${offset} has an invalid bitrate or sample rate`);
    }
    const padding = (header >>> 9) & 1;
    const length = Math.floor((144000 * bitrate) / rate) + padding;
    if (offset + length > end) {
      throw new Error(`frame at byte ${offset} is cut short`);
    }
    bitrates.add(bitrate);
    rates.add(rate);
    modes.add(MP3_MODES[(header >>> 6) & 3]);
    frames += 1;
    offset += length;
  }
  if (frames === 0) {
    throw new Error('no audio frames');
  }
  const [rate] = rates;
  return { format: 'mp3', bitrates: [...bitrates], rates: [...rates], modes: [...modes], frames, seconds: (frames * 1152) / rate };
}

// ---------------------------------------------------------------------------------------------------
// What a build writes: output path -> file that provides it.

/** Applies angular.json's asset rules the way the build does (same glob library, same options). */
function copyRules() {
  const workspace = JSON.parse(readFileSync(join(frontend, 'angular.json'), 'utf8'));
  const options = workspace.projects.velto.architect.build.options;
  const { globSync } = fromBuilder('tinyglobby');
  const files = new Map();
  const duplicates = [];
  for (const rule of options.assets) {
    assert.equal(typeof rule, 'object', 'asset rules are written as objects');
    const input = resolve(frontend, rule.input);
    const output = join('.', rule.output ?? '');
    const matched = globSync(rule.glob, {
      cwd: input,
      dot: true,
      ignore: ['.gitkeep', '**/.DS_Store', '**/Thumbs.db', ...(rule.ignore ?? [])],
      followSymbolicLinks: rule.followSymlinks,
    });
    assert.ok(matched.length > 0, `the rule ${JSON.stringify(rule)} copies nothing`);
    for (const file of matched) {
      const destination = join(output, rule.flatten ? file.split('/').pop() : file)
        .split(sep)
        .join('/');
      if (files.has(destination)) {
        duplicates.push(destination);
      }
      files.set(destination, join(input, file));
    }
  }
  return { files, duplicates, options };
}

function listTree(root) {
  const files = new Map();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        walk(path);
      } else {
        files.set(relative(root, path).split(sep).join('/'), path);
      }
    }
  };
  walk(root);
  return files;
}

/** Compiles the global stylesheet the way the build does, for the static view. */
function compiledStyles(options) {
  const sass = fromBuilder('sass');
  return options.styles
    .map((entry) => (typeof entry === 'string' ? entry : entry.input))
    .map((path) =>
      path.endsWith('.scss')
        ? sass.compile(join(frontend, path), { loadPaths: [join(frontend, 'node_modules')], logger: sass.Logger.silent }).css
        : readFileSync(join(frontend, path), 'utf8'),
    )
    .join('\n');
}

// ---------------------------------------------------------------------------------------------------
// The catalogue.

const BACKGROUNDS = Array.from({ length: 31 }, (_, i) => `assets/bg${i + 2}.jpg`);
const ICON_FONTS = ['material-icons', 'material-icons-outlined', 'material-icons-round', 'material-icons-sharp', 'material-icons-two-tone'];
const ICON_FAMILIES = [
  'Material Icons',
  'Material Icons Outlined',
  'Material Icons Round',
  'Material Icons Sharp',
  'Material Icons Two Tone',
];
// Embedded in the binary: every picture stays small.
const MAX_PICTURE_BYTES = 300 * 1024;

const PNG_PICTURES = [
  // path, width, height, colour types allowed
  ['assets/bg.png', 1260, 1260, ['rgb', 'palette', 'rgb+alpha']],
  ['assets/velto_icon_color.png', 500, 500, ['rgb', 'palette', 'rgb+alpha']],
  ['assets/velto_logo.png', 1024, 1024, ['grey+alpha']],
  ['assets/velto_logo_color.png', 500, 500, ['rgb', 'palette', 'rgb+alpha']],
  ['assets/velto_logo_text_color.png', 500, 500, ['rgb', 'palette', 'rgb+alpha']],
  ['favicon.ico', 28, 30, ['rgb', 'palette', 'rgb+alpha']],
];

const SVG_FILES = ['assets/icons/github.svg', 'assets/icons/qrcode-scan.svg', 'assets/velto_icon.svg'];

/** Registers the catalogue's checks against one view of the output: files maps output path -> source. */
function catalogueChecks(view) {
  const read = (path) => {
    const source = view.files().get(path);
    assert.ok(source, `${path} is missing`);
    return readFileSync(source);
  };

  it('PNG pictures have their sizes and colour types', () => {
    for (const [path, width, height, colours] of PNG_PICTURES) {
      const bytes = read(path);
      const info = readPng(bytes);
      assert.deepEqual([info.width, info.height], [width, height], path);
      assert.ok(colours.includes(info.colour), `${path}: colour type ${info.colour}`);
      assert.ok(bytes.length <= MAX_PICTURE_BYTES, `${path}: ${bytes.length} bytes`);
    }
  });

  it('backgrounds 2 to 32 are colour JPEGs of at most 3840x2160, and bg2.jpg is also at the root', () => {
    for (const path of BACKGROUNDS) {
      const bytes = read(path);
      const info = readJpeg(bytes);
      assert.ok(
        info.width <= 3840 && info.height <= 2160 && info.width >= 1280 && info.height >= 720,
        `${path}: ${info.width}x${info.height}`,
      );
      assert.equal(info.components, 3, `${path} is not a colour picture`);
      assert.ok(bytes.length <= MAX_PICTURE_BYTES, `${path}: ${bytes.length} bytes`);
    }
    const extra = [...view.files().keys()].filter(
      (p) => /^assets\/bg\d*\.(jpg|png)$/.test(p) && p !== 'assets/bg.png' && !BACKGROUNDS.includes(p),
    );
    assert.deepEqual(extra, []);
    // Painted by the page before the application starts.
    assert.ok(read('bg2.jpg').equals(read('assets/bg2.jpg')), 'bg2.jpg differs from assets/bg2.jpg');
  });

  it('the ringtone is constant 128 kbit/s MP3 at 44.1 kHz in stereo, a few seconds long', () => {
    const info = readMp3(read('assets/audio/incoming_call.mp3'));
    assert.deepEqual(info.bitrates, [128]);
    assert.deepEqual(info.rates, [44100]);
    assert.deepEqual(info.modes, ['stereo']);
    assert.ok(info.seconds >= 1 && info.seconds <= 10, `${info.seconds} s`);
  });

  it('SVG drawings are well-formed standalone SVG with nothing active or external', async () => {
    const { JSDOM } = require('jsdom');
    const { window } = new JSDOM('');
    for (const path of SVG_FILES) {
      const text = read(path).toString('utf8');
      const document = new window.DOMParser().parseFromString(text, 'image/svg+xml');
      assert.equal(document.getElementsByTagName('parsererror').length, 0, `${path} is not well-formed XML`);
      const root = document.documentElement;
      assert.equal(root.namespaceURI, 'http://www.w3.org/2000/svg', path);
      assert.equal(root.localName, 'svg', path);
      assert.match(root.getAttribute('viewBox') ?? '', /^\d+ \d+ \d+ \d+$/, `${path} viewBox`);
      assert.equal(root.getElementsByTagName('script').length, 0, path);
      for (const element of root.getElementsByTagName('*')) {
        for (const attribute of element.attributes) {
          assert.ok(!/^on/i.test(attribute.name), `${path}: ${attribute.name}`);
          assert.ok(!/(href|src)$/i.test(attribute.name) || attribute.value.startsWith('#'), `${path}: ${attribute.name}`);
        }
      }
      assert.ok(root.getElementsByTagName('*').length > 0, `${path} draws nothing`);
    }
    window.close();
  });

  it('the WebRTC wrapper is one script under assets/js that defines window.SimplePeer when run as a module', () => {
    const scripts = [...view.files().keys()].filter((p) => p.startsWith('assets/js/'));
    assert.deepEqual(scripts, ['assets/js/simplepeer.min.js']);
    // Module code is strict and its top-level `this` is undefined: the wrapper must still find window.
    const window = {};
    vm.runInNewContext(`(function () { 'use strict';\n${read(scripts[0]).toString('utf8')}\n}).call(undefined);`, { window });
    assert.equal(typeof window.SimplePeer, 'function');
    assert.equal(typeof window.SimplePeer.WEBRTC_SUPPORT, 'boolean');
  });

  it('the five Material Icons families are at the root and declared WOFF2 first, WOFF second, once each', () => {
    for (const name of ICON_FONTS) {
      assert.equal(read(`${name}.woff2`).toString('latin1', 0, 4), 'wOF2', `${name}.woff2`);
      assert.equal(read(`${name}.woff`).toString('latin1', 0, 4), 'wOFF', `${name}.woff`);
    }
    // No second copy under another name (hashed or bundled from the package's stylesheet).
    const copies = [...view.files().keys()].filter((p) => /material-icons/.test(p) && /\.woff2?$/.test(p)).sort();
    assert.deepEqual(copies, ICON_FONTS.flatMap((n) => [`${n}.woff`, `${n}.woff2`]).sort());

    const css = view.styles();
    const faces = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => m[1]);
    const family = (face) => /font-family:\s*["']?([^;"']+)["']?/.exec(face)?.[1];
    const iconFaces = faces.filter((face) => /Material Icons/.test(family(face) ?? '') || /material-icons/.test(face));
    assert.deepEqual(iconFaces.map(family), ICON_FAMILIES);
    ICON_FAMILIES.forEach((name, i) => {
      const face = iconFaces[i];
      const sources = [...face.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)\s*format\(\s*["']?([\w-]+)["']?\s*\)/g)].map((m) => [m[1], m[2]]);
      assert.deepEqual(
        sources.map(([, format]) => format),
        ['woff2', 'woff'],
        name,
      );
      // styles.css lies at the root, so a relative or root-relative URL names a root file.
      assert.deepEqual(
        sources.map(([url]) => url.replace(/^\.?\//, '')),
        [`${ICON_FONTS[i]}.woff2`, `${ICON_FONTS[i]}.woff`],
        name,
      );
      assert.match(
        css,
        new RegExp(`\\.${ICON_FONTS[i]}\\s*\\{[^}]*font-family:\\s*["']?${name}["']?;[^}]*font-feature-settings:\\s*["']?liga`),
        `.${ICON_FONTS[i]}`,
      );
    });
  });

  it('the three dictionaries are copied and parse as JSON objects', () => {
    for (const language of ['en', 'it', 'pl']) {
      const value = JSON.parse(read(`assets/i18n/${language}.json`).toString('utf8'));
      assert.equal(typeof value, 'object', language);
    }
  });
}

describe('asset catalogue: public/ through the angular.json copy rules', () => {
  let rules;
  const view = {
    files: () => (rules ??= copyRules()).files,
    styles: () => (rules.css ??= compiledStyles(rules.options)),
  };

  it('every copy rule copies something and no two rules write the same path', () => {
    const { duplicates, options } = (rules ??= copyRules());
    assert.deepEqual(duplicates, []);
    // The package's own icon stylesheet would bundle a second set of the fonts.
    assert.ok(!options.styles.some((s) => /material-icons/.test(typeof s === 'string' ? s : s.input)), 'material-icons CSS in styles');
  });

  it("assets/env.js is the generator's output inside public/assets, copied by the public rule", () => {
    assert.equal(relative(join(frontend, 'public'), DEFAULT_OUTPUT).split(sep).join('/'), 'assets/env.js');
    assert.ok((rules ??= copyRules()).options.assets.some((r) => r.input === 'public' && r.glob === '**/*' && (r.output ?? '') === ''));
  });

  catalogueChecks(view);

  it('the generator also writes the loopback-host copy assets/env.localhost.js with the same text', () => {
    const dir = mkdtempSync(join(tmpdir(), 'velto-env-'));
    const settings = join(dir, 'env.json');
    writeFileSync(
      settings,
      JSON.stringify({
        production: false,
        ApiBaseUrl: 'http://localhost:8080',
        WsSocketIOUrl: 'http://localhost:8080',
        AttachmentsBaseUrl: 'http://localhost:8080/',
        coturn: { host: 'localhost:3478', username: 'u', password: 'p' },
        TorDownloadUrl: 'https://tor.example/download/',
      }),
    );
    generateEnv(settings, join(dir, 'assets', 'env.js'));
    const copy = join(dir, 'assets', 'env.localhost.js');
    assert.ok(existsSync(copy), 'env.localhost.js not written');
    assert.ok(readFileSync(copy).equals(readFileSync(join(dir, 'assets', 'env.js'))));
  });

  it('index.html loads the WebRTC wrapper as a deferred module', () => {
    const html = readFileSync(join(frontend, 'src', 'index.html'), 'utf8');
    const tags = [...html.matchAll(/<script\b([^>]*)>/g)]
      .map((m) => m[1])
      .filter((attributes) => /\bsrc="assets\/js\/simplepeer\.min\.js"/.test(attributes));
    assert.equal(tags.length, 1, 'no <script> tag for assets/js/simplepeer.min.js');
    assert.match(tags[0], /\btype="module"|\bdefer\b/, 'the wrapper script is neither a module nor deferred');
  });
});

const dist = process.env.VELTO_UI_DIST;

describe('asset catalogue: a finished build', { skip: dist ? false : 'VELTO_UI_DIST names no build folder' }, () => {
  const view = {
    files: () => (view.tree ??= listTree(resolve(dist))),
    styles: () => readFileSync(join(resolve(dist), 'styles.css'), 'utf8'),
  };

  const notices = () => {
    const root = resolve(dist);
    const beside = root.endsWith(`${sep}browser`) ? join(dirname(root), '3rdpartylicenses.txt') : undefined;
    const path = [join(root, '3rdpartylicenses.txt'), beside].find((p) => p && existsSync(p));
    assert.ok(path, '3rdpartylicenses.txt is missing');
    return readFileSync(path, 'utf8');
  };

  it('has the page, its scripts and stylesheet, the environment script and the licence notices', () => {
    const files = view.files();
    for (const path of ['index.html', 'main.js', 'polyfills.js', 'styles.css', 'assets/env.js']) {
      assert.ok(files.has(path), `${path} is missing`);
    }
    assert.match(notices(), /Package: @angular\/core\n/);
  });

  catalogueChecks(view);

  it('the environment script has its loopback-host copy', () => {
    const files = view.files();
    assert.ok(files.has('assets/env.localhost.js'));
    assert.ok(readFileSync(files.get('assets/env.localhost.js')).equals(readFileSync(files.get('assets/env.js'))));
  });

  it('the licence notices name the packages shipped as copied files', () => {
    const text = notices();
    for (const name of ['material-icons', 'simple-peer', '@fontsource/roboto']) {
      assert.match(text, new RegExp(`Package: ${name}\\n`), name);
    }
  });
});

// ---------------------------------------------------------------------------------------------------
// The readers themselves: each refuses the damage it exists to catch.

describe('header readers', () => {
  // Small files built here, so the readers' tests never depend on the artwork.
  function chunk(type, data) {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), out.length - 4);
    return out;
  }
  function makePng(width, height, colourType) {
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(height, 4);
    ihdr[8] = 8;
    ihdr[9] = colourType;
    const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[colourType];
    const rows = Buffer.alloc(height * (1 + width * channels));
    const parts = [PNG_SIGNATURE, chunk('IHDR', ihdr)];
    if (colourType === 3) {
      parts.push(chunk('PLTE', Buffer.from([0, 0, 0])));
    }
    return Buffer.concat([...parts, chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
  }
  function makeJpeg(width, height, marker) {
    const frame = Buffer.from([
      0xff,
      marker,
      0x00,
      0x11,
      8,
      height >> 8,
      height & 255,
      width >> 8,
      width & 255,
      3,
      1,
      0x22,
      0,
      2,
      0x11,
      1,
      3,
      0x11,
      1,
    ]);
    const comment = Buffer.from([0xff, 0xfe, 0x00, 0x04, 0x68, 0x69]);
    return Buffer.concat([Buffer.from([0xff, 0xd8]), comment, frame, Buffer.from([0xff, 0xda, 0x00, 0x02, 0x12, 0x34, 0xff, 0xd9])]);
  }
  // MPEG-1 Layer III frames at 128 kbit/s and 44.1 kHz; mode: 0 stereo, 1 joint stereo, 3 mono.
  function makeMp3(frames, mode = 0) {
    return Buffer.concat(
      Array.from({ length: frames }, (_, i) => {
        const padding = i % 2;
        const frame = Buffer.alloc(417 + padding);
        frame.writeUInt32BE(
          ((0x7ff << 21) | (3 << 19) | (1 << 17) | (1 << 16) | (9 << 12) | (0 << 10) | (padding << 9) | (mode << 6)) >>> 0,
          0,
        );
        return frame;
      }),
    );
  }

  it('PNG: reads IHDR and refuses a cut file, a changed byte and a foreign signature', () => {
    assert.deepEqual(readPng(makePng(28, 30, 6)), { format: 'png', width: 28, height: 30, bitDepth: 8, colour: 'rgb+alpha' });
    assert.equal(readPng(makePng(4, 4, 4)).colour, 'grey+alpha');
    assert.equal(readPng(makePng(4, 4, 3)).colour, 'palette');
    const png = makePng(64, 48, 2);
    assert.throws(() => readPng(png.subarray(0, png.length - 12)), /truncated|past the end/);
    const changed = Buffer.from(png);
    changed[18] ^= 1; // inside IHDR's width
    assert.throws(() => readPng(changed), /IHDR fails its CRC/);
    assert.throws(() => readPng(makeJpeg(10, 10, 0xc0)), /no PNG signature/);
  });

  it('JPEG: reads the frame header and refuses a cut file and one with no frame header', () => {
    assert.deepEqual(readJpeg(makeJpeg(1920, 1080, 0xc2)), { format: 'jpeg', width: 1920, height: 1080, components: 3, progressive: true });
    assert.equal(readJpeg(makeJpeg(3840, 2160, 0xc0)).progressive, false);
    const jpeg = makeJpeg(640, 480, 0xc0);
    assert.throws(() => readJpeg(jpeg.subarray(0, jpeg.length - 2)), /end-of-image/);
    assert.throws(() => readJpeg(jpeg.subarray(0, 16)), /past the end/);
    // Start of image, one comment segment, end of image.
    const noFrame = Buffer.from([0xff, 0xd8, 0xff, 0xfe, 0x00, 0x04, 0x68, 0x69, 0xff, 0xd9]);
    assert.throws(() => readJpeg(noFrame), /no frame header/);
    assert.throws(() => readJpeg(makePng(2, 2, 2)), /no JPEG start-of-image/);
  });

  it('MP3: follows every frame, and sees a cut frame, a foreign byte and a changed channel mode', () => {
    const mp3 = makeMp3(40);
    assert.deepEqual(readMp3(mp3), {
      format: 'mp3',
      bitrates: [128],
      rates: [44100],
      modes: ['stereo'],
      frames: 40,
      seconds: (40 * 1152) / 44100,
    });
    assert.deepEqual(readMp3(makeMp3(3, 3)).modes, ['mono']);
    assert.throws(() => readMp3(mp3.subarray(0, mp3.length - 7)), /cut short/);

    const broken = Buffer.from(mp3);
    broken[417] = 0x00; // where the second frame begins
    assert.throws(() => readMp3(broken), /no frame sync at byte 417/);

    const mixed = Buffer.concat([makeMp3(2), makeMp3(2, 1)]);
    assert.deepEqual(readMp3(mixed).modes, ['stereo', 'joint stereo']);

    // An ID3v2 tag in front and an ID3v1 tag at the end are skipped.
    const v2 = Buffer.concat([Buffer.from('ID3\x04\x00\x00\x00\x00\x00\x05', 'latin1'), Buffer.alloc(5)]);
    const v1 = Buffer.concat([Buffer.from('TAG', 'latin1'), Buffer.alloc(125)]);
    assert.equal(readMp3(Buffer.concat([v2, mp3, v1])).frames, 40);
    assert.throws(() => readMp3(Buffer.alloc(0)), /no audio frames/);
  });
});
