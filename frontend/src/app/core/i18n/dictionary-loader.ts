import { HttpClient } from '@angular/common/http';
import { Injectable, Injector, inject } from '@angular/core';
import { TranslateLoader, TranslationObject } from '@ngx-translate/core';
import { Observable, catchError, map, of } from 'rxjs';

import { SnackbarService } from '../snackbar.service';

export const DICTIONARY_PATH_PREFIX = './assets/i18n/';
export const DICTIONARY_PATH_SUFFIX = '.json';

export interface DictionaryCheck {
  dictionary: TranslationObject;
  /** Key paths whose value was neither text nor a group, and was left out. */
  dropped: string[];
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * Keeps what a dictionary may hold: groups (objects) and texts. Anything else is dropped, so one bad
 * entry shows its key instead of breaking the lookup of the whole file. Null when the file is no object.
 */
export function checkDictionary(raw: unknown): DictionaryCheck | null {
  if (!isPlainObject(raw)) {
    return null;
  }
  const dropped: string[] = [];
  const walk = (node: Record<string, unknown>, path: string): TranslationObject => {
    const out: TranslationObject = {};
    for (const [name, value] of Object.entries(node)) {
      const keyPath = path ? `${path}.${name}` : name;
      if (typeof value === 'string') {
        out[name] = value;
      } else if (isPlainObject(value)) {
        out[name] = walk(value, keyPath);
      } else {
        dropped.push(keyPath);
      }
    }
    return out;
  };
  return { dictionary: walk(raw, ''), dropped };
}

/**
 * Fetches a language's dictionary over XHR. A missing or malformed file leaves that language empty
 * (its keys fall back to English, then to the key itself) and says so in a toast.
 */
@Injectable()
export class DictionaryLoader implements TranslateLoader {
  private readonly http = inject(HttpClient);
  private readonly injector = inject(Injector);

  getTranslation(lang: string): Observable<TranslationObject> {
    return this.http.get<unknown>(`${DICTIONARY_PATH_PREFIX}${lang}${DICTIONARY_PATH_SUFFIX}`, { responseType: 'json' }).pipe(
      map((raw) => {
        const checked = checkDictionary(raw);
        if (!checked) {
          throw new Error('not a JSON object');
        }
        if (checked.dropped.length > 0) {
          console.warn(`[i18n] ${lang}: left out entries that are not texts:`, checked.dropped);
        }
        return checked.dictionary;
      }),
      catchError((error: unknown) => {
        console.error(`[i18n] cannot load the ${lang} dictionary`, error);
        try {
          // Looked up lazily: the toast service itself depends on the translation service.
          this.injector.get(SnackbarService).openError(`Cannot load the texts for the language "${lang}"`);
        } catch {
          // The page is going away; the log line above is all that can be done.
        }
        return of({});
      }),
    );
  }
}
