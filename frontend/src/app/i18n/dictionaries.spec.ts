import { TestBed } from '@angular/core/testing';
import { TranslateLoader, TranslateService, TranslationObject, provideTranslateLoader, provideTranslateService } from '@ngx-translate/core';
import { Observable, firstValueFrom, of } from 'rxjs';

import en from '../../../public/assets/i18n/en.json';
import it_ from '../../../public/assets/i18n/it.json';
import pl from '../../../public/assets/i18n/pl.json';

// The shipped dictionaries, resolved by the translation library with the application's settings:
// English as the default and fallback language, the others loaded when selected.
const FILES: Record<string, TranslationObject> = { en, it: it_, pl };

class ShippedDictionaries implements TranslateLoader {
  getTranslation(lang: string): Observable<TranslationObject> {
    return of(structuredClone(FILES[lang] ?? {}));
  }
}

describe('shipped dictionaries', () => {
  let translate: TranslateService;

  beforeEach(async () => {
    TestBed.configureTestingModule({
      providers: [provideTranslateService({ loader: provideTranslateLoader(ShippedDictionaries), lang: 'en', fallbackLang: 'en' })],
    });
    translate = TestBed.inject(TranslateService);
    await firstValueFrom(translate.use('en'));
  });

  async function inLanguage(lang: string, key: string, params?: Record<string, unknown>): Promise<string> {
    await firstValueFrom(translate.use(lang));
    return translate.instant(key, params);
  }

  it('fills placeholders, with or without the space inside the braces', async () => {
    expect(await inLanguage('en', 'GLOBAL.FORMS.VAL.MIN_LENGTH', { length: 10 })).toBe('Requires min 10 characters');
    const title = await inLanguage('en', 'UPDATER.TITLE', { name: 'velto' });
    expect(title).toContain('velto');
    expect(title).not.toContain('{{');
    const desc = await inLanguage('en', 'UPDATER.DESC', { version: '2.0.0', oldVersion: '1.4.2' });
    expect(desc).toContain('2.0.0');
    expect(desc).toContain('1.4.2');
    expect(desc).not.toContain('{{');
  });

  it('Italian and Polish use their own texts and fall back to English for the rest', async () => {
    for (const lang of ['it', 'pl']) {
      expect(await inLanguage(lang, 'SETTINGS.SAVE_DIRECTORY')).toBe('Save tracks to directory');
      expect(await inLanguage(lang, 'SETTINGS.TITLE')).toBe('Settings');
      expect(await inLanguage(lang, 'LOCKSCREEN.PWD')).toBe('Your password');
      expect(await inLanguage(lang, 'GLOBAL.FORMS.VAL.MIN_LENGTH', { length: 8 })).toBe('Requires min 8 characters');
    }
    expect(await inLanguage('en', 'SETTINGS.SAVE_DIRECTORY')).toBe('Application data directory');
  });

  it('a plain sentence or an unknown key shows as given; the two added settings keys resolve everywhere', async () => {
    for (const lang of ['en', 'it', 'pl']) {
      expect(await inLanguage(lang, 'Password is incorrect')).toBe('Password is incorrect');
      expect(await inLanguage(lang, 'GLOBAL.DOWNLOADS.ERRORS.UNKNOWN_ERROR')).toBe('GLOBAL.DOWNLOADS.ERRORS.UNKNOWN_ERROR');
      expect(await inLanguage(lang, 'SETTINGS.KO')).toBe('An error occured while saving settings');
      expect(await inLanguage(lang, 'SETTINGS.LOGOUT_ON_SHUTDOWN')).toBe('Log out when the application quits');
    }
  });
});
