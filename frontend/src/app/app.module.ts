import { APP_BASE_HREF } from '@angular/common';
import { provideHttpClient, withInterceptorsFromDi } from '@angular/common/http';
import { NgModule, provideBrowserGlobalErrorListeners, provideZoneChangeDetection } from '@angular/core';
import { MAT_DIALOG_DEFAULT_OPTIONS, MatDialogConfig } from '@angular/material/dialog';
import { MAT_SNACK_BAR_DEFAULT_OPTIONS, MatSnackBar, MatSnackBarConfig } from '@angular/material/snack-bar';
import { BrowserModule } from '@angular/platform-browser';
import { provideTranslateLoader, provideTranslateService } from '@ngx-translate/core';

import { AppRoutingModule } from './app-routing.module';
import { AppComponent } from './app.component';
import { AuthModule } from './auth/auth.module';
import { provideTokenAttachment } from './auth/token-attachment';
import { CoreModule } from './core/core.module';
import { DictionaryLoader } from './core/i18n/dictionary-loader';
import { DEFAULT_LANGUAGE } from './core/i18n/languages';
import { provideIdleDetection } from './core/idle-watch';
import { SnackbarService } from './core/snackbar.service';
import { SharedModule } from './shared/shared.module';

export const SNACK_BAR_DEFAULTS: MatSnackBarConfig = {
  duration: 5000,
  horizontalPosition: 'center',
  verticalPosition: 'bottom',
};

export const DIALOG_DEFAULTS: MatDialogConfig = {
  ...new MatDialogConfig(),
  hasBackdrop: true,
  backdropClass: 'blurred-backdrop-bg',
  autoFocus: false,
};

@NgModule({
  declarations: [AppComponent],
  imports: [BrowserModule, AppRoutingModule, SharedModule, CoreModule, AuthModule],
  providers: [
    provideBrowserGlobalErrorListeners(),
    provideZoneChangeDetection({ eventCoalescing: true }),
    // XHR backend on purpose: fetch() cannot load from the shell's custom scheme in this web view.
    provideHttpClient(withInterceptorsFromDi()),
    { provide: APP_BASE_HREF, useValue: '/' },
    provideTranslateService({
      loader: provideTranslateLoader(DictionaryLoader),
      lang: DEFAULT_LANGUAGE,
      fallbackLang: DEFAULT_LANGUAGE,
    }),
    provideIdleDetection(),
    provideTokenAttachment(),
    { provide: MAT_SNACK_BAR_DEFAULT_OPTIONS, useValue: SNACK_BAR_DEFAULTS },
    { provide: MAT_DIALOG_DEFAULT_OPTIONS, useValue: DIALOG_DEFAULTS },
    // One toast at a time, whichever of the two services opened it.
    { provide: MatSnackBar, useExisting: SnackbarService },
  ],
  bootstrap: [AppComponent],
})
export class AppModule {}
