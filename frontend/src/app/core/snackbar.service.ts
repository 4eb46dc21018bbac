import { Injectable, inject } from '@angular/core';
import { MatSnackBar, MatSnackBarConfig, MatSnackBarRef, TextOnlySnackBar } from '@angular/material/snack-bar';
import { InterpolationParameters, TranslateService } from '@ngx-translate/core';

export type SnackbarKind = 'success' | 'error' | 'info';

/** Text to show for whatever a caller passes: errors arrive as text, Error objects or anything else. */
export function toastText(value: unknown): string {
  if (typeof value === 'string') {
    return value;
  }
  if (value instanceof Error) {
    return value.message || String(value);
  }
  if (value === null || value === undefined) {
    return '';
  }
  if (typeof value === 'object') {
    const message = (value as { message?: unknown }).message;
    if (typeof message === 'string') {
      return message;
    }
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

function withPanelClass(config: MatSnackBarConfig, kind: SnackbarKind): MatSnackBarConfig {
  const given = config.panelClass;
  const classes = given === undefined ? [] : Array.isArray(given) ? [...given] : [given];
  return { ...config, panelClass: [...classes, kind] };
}

/**
 * Toasts. The kinds translate their text: a dictionary key shows its text with placeholders
 * filled, anything else (callers often pass a finished sentence) shows as given.
 */
@Injectable({ providedIn: 'root' })
export class SnackbarService extends MatSnackBar {
  private readonly translate = inject(TranslateService);

  openSuccess(
    key: unknown,
    action: string | null = null,
    config: MatSnackBarConfig = {},
    params: InterpolationParameters = {},
  ): MatSnackBarRef<TextOnlySnackBar> {
    return this.openKind('success', key, action, config, params);
  }

  openError(
    key: unknown,
    action: string | null = null,
    config: MatSnackBarConfig = {},
    params: InterpolationParameters = {},
  ): MatSnackBarRef<TextOnlySnackBar> {
    return this.openKind('error', key, action, config, params);
  }

  openInfo(
    key: unknown,
    action: string | null = null,
    config: MatSnackBarConfig = {},
    params: InterpolationParameters = {},
  ): MatSnackBarRef<TextOnlySnackBar> {
    return this.openKind('info', key, action, config, params);
  }

  /** Resolves a key in the current language (then English); a text that is no key comes back unchanged. */
  translateText(key: unknown, params: InterpolationParameters = {}): string {
    const text = toastText(key);
    if (!text.trim()) {
      return text;
    }
    try {
      const translated: unknown = this.translate.instant(text, params);
      return typeof translated === 'string' ? translated : text;
    } catch {
      return text;
    }
  }

  private openKind(
    kind: SnackbarKind,
    key: unknown,
    action: string | null,
    config: MatSnackBarConfig,
    params: InterpolationParameters,
  ): MatSnackBarRef<TextOnlySnackBar> {
    const message = this.translateText(key, params ?? {});
    const actionLabel = action ? this.translateText(action) : '';
    return this.open(message, actionLabel, withPanelClass(config ?? {}, kind));
  }
}
