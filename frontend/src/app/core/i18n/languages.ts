/** Registered in this order; "en" is the default and the fallback of the others. */
export const LANGUAGES = ['en', 'it', 'pl'] as const;
export type LanguageCode = (typeof LANGUAGES)[number];
export const DEFAULT_LANGUAGE: LanguageCode = 'en';

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value);
}

/** The configured language, or the default when the setting is empty or names no registered language. */
export function configuredLanguage(value: unknown): LanguageCode {
  return isLanguageCode(value) ? value : DEFAULT_LANGUAGE;
}
