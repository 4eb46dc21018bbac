import { OverlayContainer } from '@angular/cdk/overlay';
import { TestBed } from '@angular/core/testing';
import { MatSnackBarConfig } from '@angular/material/snack-bar';
import { TranslateService, provideTranslateService } from '@ngx-translate/core';

import { SnackbarService } from './snackbar.service';

const EN = {
  GLOBAL: { BTNS: { CANCEL: 'Cancel' }, FORMS: { VAL: { MIN_LENGTH: 'Requires min {{length}} characters' } } },
  SETTINGS: { SAVE_DIRECTORY: 'Application data directory', TITLE: 'Settings' },
  UPDATER: { TITLE: 'Version {{ version }} of {{ name }}' },
};
const IT = { SETTINGS: { SAVE_DIRECTORY: 'Save tracks to directory', TITLE: 'Settings' } };

describe('SnackbarService', () => {
  let snackbar: SnackbarService;
  let container: HTMLElement;

  function toast(): { text: string; action: string | null; classes: string[] } {
    const all = container.querySelectorAll('.mat-mdc-snack-bar-container');
    const last = all[all.length - 1] as HTMLElement;
    return {
      text: last.querySelector('simple-snack-bar .mdc-snackbar__label')!.textContent!.trim(),
      action: last.querySelector('button')?.textContent?.trim() ?? null,
      classes: [...last.classList].filter((name) => !name.startsWith('mat-') && !name.startsWith('mdc-') && !name.startsWith('ng-')),
    };
  }

  beforeEach(() => {
    TestBed.configureTestingModule({ providers: [provideTranslateService({ fallbackLang: 'en', lang: 'en' })] });
    const translate = TestBed.inject(TranslateService);
    translate.setTranslation('en', EN);
    translate.setTranslation('it', IT);
    translate.use('en');
    snackbar = TestBed.inject(SnackbarService);
    container = TestBed.inject(OverlayContainer).getContainerElement();
  });

  describe('translates keys and shows other texts as given', () => {
    it.each([
      {
        case: 'a key with a placeholder',
        lang: 'en',
        key: 'GLOBAL.FORMS.VAL.MIN_LENGTH',
        params: { length: 10 },
        text: 'Requires min 10 characters',
      },
      {
        case: 'placeholders with spaces inside the braces',
        lang: 'en',
        key: 'UPDATER.TITLE',
        params: { version: '2.0', name: 'velto' },
        text: 'Version 2.0 of velto',
      },
      { case: 'a key of the current language', lang: 'it', key: 'SETTINGS.SAVE_DIRECTORY', params: {}, text: 'Save tracks to directory' },
      {
        case: 'a key only English has',
        lang: 'it',
        key: 'GLOBAL.FORMS.VAL.MIN_LENGTH',
        params: { length: 4 },
        text: 'Requires min 4 characters',
      },
      { case: 'a key no dictionary has', lang: 'it', key: 'SETTINGS.KO', params: {}, text: 'SETTINGS.KO' },
      { case: 'a finished sentence', lang: 'pl', key: 'Password is incorrect', params: {}, text: 'Password is incorrect' },
      { case: 'a sentence with dots', lang: 'en', key: 'Server said: no. Retry later.', params: {}, text: 'Server said: no. Retry later.' },
      { case: 'a key that names a group, not a text', lang: 'en', key: 'SETTINGS', params: {}, text: 'SETTINGS' },
    ])('$case', ({ lang, key, params, text }) => {
      TestBed.inject(TranslateService).use(lang);
      snackbar.openInfo(key, null, {}, params);
      expect(toast().text).toBe(text);
    });
  });

  it.each([
    { open: 'openSuccess', kind: 'success' },
    { open: 'openError', kind: 'error' },
    { open: 'openInfo', kind: 'info' },
  ] as const)('$open adds the panel class "$kind" to the caller\'s classes', ({ open, kind }) => {
    const configs: MatSnackBarConfig[] = [{}, { panelClass: 'wide' }, { panelClass: ['wide', 'tall'] }];
    const expected = [[kind], ['wide', kind], ['wide', 'tall', kind]];
    configs.forEach((config, i) => {
      snackbar[open]('Saved', null, config);
      expect(toast().classes.sort()).toEqual(expected[i].sort());
    });
    // The caller's record is not changed.
    expect(configs[1].panelClass).toBe('wide');
  });

  it('translates the action label too', () => {
    snackbar.openError('Cannot save', 'GLOBAL.BTNS.CANCEL');
    expect(toast()).toEqual({ text: 'Cannot save', action: 'Cancel', classes: ['error'] });
  });

  it('shows the text of an error that is no text', () => {
    snackbar.openError(new Error('connect ECONNREFUSED'));
    expect(toast().text).toBe('connect ECONNREFUSED');
    snackbar.openError({ message: 'socket closed', code: 1 });
    expect(toast().text).toBe('socket closed');
  });

  it('open() shows the text untranslated and without a kind', () => {
    snackbar.open('SETTINGS.TITLE', 'OK');
    expect(toast()).toEqual({ text: 'SETTINGS.TITLE', action: 'OK', classes: [] });
  });
});
