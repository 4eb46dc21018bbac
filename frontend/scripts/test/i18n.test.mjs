// The three dictionaries under public/assets/i18n: key lists, texts and the Italian/Polish rules.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const dir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'public', 'assets', 'i18n');

const BUTTONS = [
  'SAVE',
  'ADD',
  'EDIT',
  'CREATE',
  'CLOSE',
  'CANCEL',
  'CONFIRM',
  'CHANGE',
  'REMOVE',
  'OPEN',
  'RETRY',
  'RESET',
  'APPLY',
  'CHOOSE',
  'SEND',
  'YES',
  'NO',
  'DOWNLOAD',
  'SEARCH',
  'DISCARD',
  'DESELECT',
  'PROCEED',
  'FINISH',
  'UNLOCK',
];

// The English dictionary's keys in file order, before the two entries the team added.
const ENGLISH_KEYS = [
  'LANGUAGE.EN',
  'LANGUAGE.PL',
  'LANGUAGE.IT',
  'LANGUAGE.ICON_DESC',
  'LANGUAGE.SAVE_ERROR',
  ...BUTTONS.map((b) => `GLOBAL.BTNS.${b}`),
  'GLOBAL.FORMS.BTNS.CREATE',
  'GLOBAL.FORMS.BTNS.CANCEL',
  'GLOBAL.FORMS.BTNS.YES',
  'GLOBAL.FORMS.BTNS.No',
  'GLOBAL.FORMS.VAL.NOT_BLANK',
  'GLOBAL.FORMS.VAL.MIN_LENGTH',
  'GLOBAL.DOWNLOADS.ERRORS.FILE_NOT_FOUND',
  'SIGNIN_DIALOG.TABS.SINGIN_LABEL',
  'SIGNIN_DIALOG.TABS.SINGUP_LABEL',
  'INVITE_DIALOG.TITLE',
  'HOME.ONLINE.LABEL',
  'SETTINGS.TITLE',
  'SETTINGS.TABS.GENERAL',
  'SETTINGS.TABS.ANON_AND_PRIVACY',
  'SETTINGS.TABS.FILES_SHARING',
  'SETTINGS.TABS.LOCKSCREEN_TAB',
  'SETTINGS.SAVE_DIRECTORY',
  'SETTINGS.RUN_IN_BG_ON_CLOSE',
  'SETTINGS.CHECK_FOR_UPDATES',
  'SETTINGS.START_AT_LOGIN',
  'SETTINGS.SAVE',
  'SETTINGS.SAVED',
  'SETTINGS.SAVE_KO',
  'SETTINGS.OPEN_DIALOG_BTN',
  'SETTINGS.TOR.SOCKS5',
  'SETTINGS.INACTIVITY.PERIOD',
  ...['TITLE', 'DESC', 'DOWNLOAD_MANUALLY_TITLE', 'DOWNLOAD_LINK', 'UPDATE_AND_RESTART_BTN', 'UPDATE_BTN', 'LATER_BTN'].map(
    (k) => `UPDATER.${k}`,
  ),
  'LOCKSCREEN.PWD',
];

// Asked for by the settings save toast and the log-out switch; every dictionary carries them in English.
const ADDED = {
  'SETTINGS.KO': 'An error occured while saving settings',
  'SETTINGS.LOGOUT_ON_SHUTDOWN': 'Log out when the application quits',
};

// Texts the program relies on. "same": Italian and Polish hold the English text; a string: they hold
// that text; absent: they hold nothing and the English text shows.
const TEXTS = [
  ['LANGUAGE.EN', 'English', 'same'],
  ['LANGUAGE.PL', 'Polish', 'same'],
  ['LANGUAGE.IT', 'Italian', 'same'],
  ['LANGUAGE.ICON_DESC', 'Change app language', 'same'],
  ['LANGUAGE.SAVE_ERROR', 'Cannot save language', 'same'],
  ['GLOBAL.BTNS.CANCEL', 'Cancel'],
  ['GLOBAL.BTNS.CONFIRM', 'Yes'],
  ['GLOBAL.BTNS.UNLOCK', 'Unlock'],
  ['GLOBAL.FORMS.VAL.NOT_BLANK', 'Cannot be empty'],
  ['GLOBAL.FORMS.VAL.MIN_LENGTH', 'Requires min {{length}} characters'],
  ['GLOBAL.DOWNLOADS.ERRORS.FILE_NOT_FOUND', "File not found: probably file's time to live has been expired"],
  ['SIGNIN_DIALOG.TABS.SINGIN_LABEL', 'Signin'],
  ['SIGNIN_DIALOG.TABS.SINGUP_LABEL', 'Signup'],
  ['INVITE_DIALOG.TITLE', 'Connect with others'],
  ['HOME.ONLINE.LABEL', 'Online users'],
  ['SETTINGS.TITLE', 'Settings', 'same'],
  ['SETTINGS.TABS.GENERAL', 'General', 'same'],
  ['SETTINGS.TABS.ANON_AND_PRIVACY', 'Anonymity & privacy'],
  ['SETTINGS.TABS.FILES_SHARING', 'File sharing'],
  ['SETTINGS.TABS.LOCKSCREEN_TAB', 'Lockscreen'],
  ['SETTINGS.SAVE_DIRECTORY', 'Application data directory', 'Save tracks to directory'],
  ['SETTINGS.RUN_IN_BG_ON_CLOSE', 'Run in background once close window'],
  ['SETTINGS.CHECK_FOR_UPDATES', 'Check if there is an update'],
  ['SETTINGS.START_AT_LOGIN', 'Start on system startup'],
  ['SETTINGS.SAVE', 'Save', 'same'],
  ['SETTINGS.SAVED', 'Settings has been saved', 'same'],
  ['SETTINGS.SAVE_KO', 'An error occured while saving settings'],
  ['SETTINGS.OPEN_DIALOG_BTN', 'Open settings'],
  ['SETTINGS.TOR.SOCKS5', 'Tor socks5 instance'],
  ['SETTINGS.INACTIVITY.PERIOD', 'After n minutes'],
  ['LOCKSCREEN.PWD', 'Your password'],
  ...Object.entries(ADDED).map(([key, text]) => [key, text, 'same']),
];

// A placeholder is a name between double braces, with at most one space inside each pair.
const PLACEHOLDER = /\{\{ ?[A-Za-z_][A-Za-z0-9_]* ?\}\}/g;

/** True when the text holds braces that are not part of a well-formed placeholder. */
function hasMalformedPlaceholder(text) {
  const rest = text.replace(PLACEHOLDER, '');
  return rest.includes('{{') || rest.includes('}}');
}

function read(language) {
  const bytes = readFileSync(join(dir, `${language}.json`));
  return { bytes, text: bytes.toString('utf8'), value: JSON.parse(bytes.toString('utf8')) };
}

/** [key, text] pairs in file order; throws on a leaf that is not text or an empty group. */
function leaves(node, prefix = '') {
  if (node === null || typeof node !== 'object' || Array.isArray(node)) {
    throw new Error(`${prefix || 'the dictionary'} must be an object`);
  }
  const out = [];
  for (const [name, value] of Object.entries(node)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') {
      out.push([key, value]);
    } else {
      const inner = leaves(value, key);
      if (inner.length === 0) {
        throw new Error(`${key} is an empty group`);
      }
      out.push(...inner);
    }
  }
  return out;
}

const en = read('en');
const it_ = read('it');
const pl = read('pl');
const english = new Map(leaves(en.value));
const italian = new Map(leaves(it_.value));

describe('dictionaries', () => {
  it('are canonical JSON: two-space indents, a final newline, no key given twice', () => {
    // A repeated key would silently lose one text to JSON.parse and drop out of this re-encoding.
    for (const [language, file] of [
      ['en', en],
      ['it', it_],
      ['pl', pl],
    ]) {
      assert.equal(file.text, `${JSON.stringify(file.value, null, 2)}\n`, `${language}.json`);
    }
  });

  it('English holds the program keys in file order plus the two added settings keys', () => {
    const keys = [...english.keys()];
    assert.deepEqual(
      keys.filter((k) => !(k in ADDED)),
      ENGLISH_KEYS,
    );
    assert.equal(ENGLISH_KEYS.length, 63);
    for (const key of Object.keys(ADDED)) {
      assert.ok(keys.includes(key), key);
    }
    assert.equal(keys.length, 65);
  });

  it('English texts are the program texts; buttons are their capitalised words, CONFIRM is "Yes"', () => {
    for (const [key, text] of TEXTS) {
      assert.equal(english.get(key), text, key);
    }
    const word = (name) => name[0] + name.slice(1).toLowerCase();
    for (const button of BUTTONS) {
      assert.equal(english.get(`GLOBAL.BTNS.${button}`), button === 'CONFIRM' ? 'Yes' : word(button), button);
    }
    for (const button of ['CREATE', 'CANCEL', 'YES', 'No']) {
      assert.equal(english.get(`GLOBAL.FORMS.BTNS.${button}`), word(button), button);
    }
  });

  it('member names are upper case with underscores, except the form button "No"', () => {
    for (const key of english.keys()) {
      for (const name of key.split('.')) {
        assert.ok(/^[A-Z][A-Z0-9_]*$/.test(name) || key === 'GLOBAL.FORMS.BTNS.No', `${key}: ${name}`);
      }
    }
  });

  it('Italian and Polish are the same bytes and hold only the shared keys, in English', () => {
    assert.ok(it_.bytes.equals(pl.bytes), 'it.json and pl.json differ');
    const expected = new Map(
      TEXTS.filter(([, , other]) => other !== undefined).map(([key, text, other]) => [key, other === 'same' ? text : other]),
    );
    assert.deepEqual([...italian.keys()].sort(), [...expected.keys()].sort());
    for (const [key, text] of expected) {
      assert.equal(italian.get(key), text, key);
    }
    // What they lack falls back to English, so English must have it.
    for (const key of italian.keys()) {
      assert.ok(english.has(key), `${key} is not an English key`);
    }
    for (const [key, , other] of TEXTS) {
      if (other === undefined) {
        assert.equal(italian.has(key), false, `${key} must resolve through English`);
      }
    }
  });

  it('every {{...}} is a well-formed placeholder and the texts carry the placeholders their callers fill', () => {
    for (const [language, map] of [
      ['en', english],
      ['it', italian],
    ]) {
      for (const [key, text] of map) {
        assert.ok(!hasMalformedPlaceholder(text), `${language} ${key}: malformed placeholder in ${JSON.stringify(text)}`);
      }
    }
    const names = (text) => [...text.matchAll(PLACEHOLDER)].map((m) => m[0]);
    assert.deepEqual(names(english.get('GLOBAL.FORMS.VAL.MIN_LENGTH')), ['{{length}}']);
    const updater = [...english].filter(([key]) => key.startsWith('UPDATER.')).flatMap(([, text]) => names(text));
    for (const placeholder of ['{{version}}', '{{oldVersion}}', '{{ name }}']) {
      assert.ok(updater.includes(placeholder), `no UPDATER text carries ${placeholder}`);
    }
    // Only the texts with parameters carry braces at all.
    const withPlaceholders = [...english].filter(([, text]) => text.includes('{{')).map(([key]) => key);
    assert.ok(
      withPlaceholders.every((key) => key === 'GLOBAL.FORMS.VAL.MIN_LENGTH' || key.startsWith('UPDATER.')),
      withPlaceholders.join(),
    );
  });

  it("the placeholder rule accepts the translation library's forms and refuses the others", () => {
    const cases = [
      ['Requires min {{length}} characters', false],
      ['Hello {{ name }}', false],
      ['{{version}} after {{oldVersion}}', false],
      ['Hello {{  name }}', true],
      ['Hello {{name}', true],
      ['Hello {name}}', true],
      ['Hello {{first name}}', true],
      ['Hello {{}}', true],
      ['Hello {{ name', true],
    ];
    for (const [text, malformed] of cases) {
      assert.equal(hasMalformedPlaceholder(text), malformed, text);
    }
  });
});
