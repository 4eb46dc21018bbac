import { OverlayContainer } from '@angular/cdk/overlay';
import { provideHttpClient } from '@angular/common/http';
import { HttpTestingController, provideHttpClientTesting } from '@angular/common/http/testing';
import { TestBed } from '@angular/core/testing';
import { TranslateLoader, TranslateService, provideTranslateLoader, provideTranslateService } from '@ngx-translate/core';
import { firstValueFrom } from 'rxjs';

import { DictionaryLoader, checkDictionary } from './dictionary-loader';

describe('dictionary loader', () => {
  let http: HttpTestingController;
  let loader: DictionaryLoader;

  const toasts = () =>
    [...TestBed.inject(OverlayContainer).getContainerElement().querySelectorAll('.mat-mdc-snack-bar-container.error')].map((toast) =>
      toast.textContent!.trim(),
    );

  beforeEach(() => {
    TestBed.configureTestingModule({
      providers: [
        provideHttpClient(),
        provideHttpClientTesting(),
        provideTranslateService({ loader: provideTranslateLoader(DictionaryLoader), fallbackLang: 'en' }),
      ],
    });
    http = TestBed.inject(HttpTestingController);
    loader = TestBed.inject(TranslateLoader) as DictionaryLoader;
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });

  afterEach(() => vi.restoreAllMocks());

  it('fetches ./assets/i18n/<lang>.json by GET and keeps its groups and texts', async () => {
    const result = firstValueFrom(loader.getTranslation('it'));
    const request = http.expectOne('./assets/i18n/it.json');
    expect(request.request.method).toBe('GET');
    request.flush({ SETTINGS: { TITLE: 'Settings', TABS: { GENERAL: 'General' } } });
    expect(await result).toEqual({ SETTINGS: { TITLE: 'Settings', TABS: { GENERAL: 'General' } } });
    expect(toasts()).toEqual([]);
  });

  describe('refuses a bad file with an empty dictionary and a toast', () => {
    type Request = ReturnType<HttpTestingController['expectOne']>;
    it.each([
      { case: 'a missing file', reply: (r: Request) => r.flush('no', { status: 404, statusText: 'Not Found' }) },
      { case: 'a list', reply: (r: Request) => r.flush(['a', 'b']) },
      { case: 'a text', reply: (r: Request) => r.flush('{"broken": ') },
      { case: 'a network failure', reply: (r: Request) => r.error(new ProgressEvent('error')) },
    ])('$case', async ({ reply }) => {
      const result = firstValueFrom(loader.getTranslation('pl'));
      reply(http.expectOne('./assets/i18n/pl.json'));
      expect(await result).toEqual({});
      expect(toasts()).toEqual(['Cannot load the texts for the language "pl"']);
    });
  });

  it('leaves out entries that are neither texts nor groups', () => {
    expect(checkDictionary({ A: { B: 'x', C: 5, D: null, E: ['y'] }, F: true, G: 'z' })).toEqual({
      dictionary: { A: { B: 'x' }, G: 'z' },
      dropped: ['A.C', 'A.D', 'A.E', 'F'],
    });
    expect(checkDictionary(null)).toBeNull();
  });

  it('lets the other languages fall back to English, then to the key', async () => {
    const translate = TestBed.inject(TranslateService);
    translate.setFallbackLang('en');
    http.expectOne('./assets/i18n/en.json').flush({ SETTINGS: { TITLE: 'Settings', SAVE_DIRECTORY: 'Application data directory' } });
    translate.use('it');
    http.expectOne('./assets/i18n/it.json').flush({ SETTINGS: { SAVE_DIRECTORY: 'Save tracks to directory' } });
    await firstValueFrom(translate.use('it'));
    expect(translate.instant('SETTINGS.SAVE_DIRECTORY')).toBe('Save tracks to directory');
    expect(translate.instant('SETTINGS.TITLE')).toBe('Settings');
    expect(translate.instant('SETTINGS.KO')).toBe('SETTINGS.KO');
  });
});
