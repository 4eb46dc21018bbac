import { OverlayContainer } from '@angular/cdk/overlay';
import { HashLocationStrategy, LocationStrategy } from '@angular/common';
import { HttpBackend, HttpXhrBackend } from '@angular/common/http';
import { HttpTestingController, provideHttpClientTesting } from '@angular/common/http/testing';
import { NgZone } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { MatDialog } from '@angular/material/dialog';
import { MatSnackBar } from '@angular/material/snack-bar';
import { Router } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';
import { TranslateLoader, TranslateService } from '@ngx-translate/core';
import { of } from 'rxjs';

import { AppModule } from './app.module';
import { SnackbarService } from './core/snackbar.service';
import { HomeComponent } from './home/home.component';
import { ConfirmationDialogComponent } from './shared/confirmation-dialog/confirmation-dialog.component';

describe('AppModule', () => {
  beforeEach(() => {
    TestBed.configureTestingModule({ imports: [AppModule] });
  });

  it('uses hash addresses and sends the empty path to home', async () => {
    expect(TestBed.inject(LocationStrategy)).toBeInstanceOf(HashLocationStrategy);
    const harness = await RouterTestingHarness.create();
    const home = await harness.navigateByUrl('', HomeComponent);
    expect(home).toBeInstanceOf(HomeComponent);
    expect(TestBed.inject(Router).url).toBe('/home');
  });

  it('runs change detection in a zone that coalesces events', () => {
    const zone = TestBed.inject(NgZone) as NgZone & { shouldCoalesceEventChangeDetection?: boolean };
    expect(NgZone.isInAngularZone()).toBe(false);
    expect(zone.run(() => NgZone.isInAngularZone())).toBe(true);
    expect(zone.shouldCoalesceEventChangeDetection).toBe(true);
  });

  it('talks HTTP over XHR, which the custom scheme supports, not fetch()', () => {
    expect(TestBed.inject(HttpBackend)).toBeInstanceOf(HttpXhrBackend);
  });
});

describe('AppModule translation', () => {
  it('starts in English, falls back to it, and fetches dictionaries from ./assets/i18n/ by GET', () => {
    TestBed.configureTestingModule({ imports: [AppModule], providers: [provideHttpClientTesting()] });
    const translate = TestBed.inject(TranslateService);
    const http = TestBed.inject(HttpTestingController);
    expect(translate.getFallbackLang()).toBe('en');
    expect(translate.getCurrentLang()).toBe('en');
    const request = http.expectOne('./assets/i18n/en.json');
    expect(request.request.method).toBe('GET');
    request.flush({ GLOBAL: { BTNS: { UNLOCK: 'Unlock' } } });
    expect(translate.instant('GLOBAL.BTNS.UNLOCK')).toBe('Unlock');
  });
});

describe('AppModule defaults for toasts and dialogs', () => {
  beforeEach(() => {
    TestBed.configureTestingModule({
      imports: [AppModule],
      providers: [{ provide: TranslateLoader, useValue: { getTranslation: () => of({}) } }],
    });
  });

  it('shows every toast for 5000 ms at the bottom centre, through the one toast service', () => {
    expect(TestBed.inject(MatSnackBar)).toBe(TestBed.inject(SnackbarService));
    const config = TestBed.inject(SnackbarService).openInfo('Saved').containerInstance.snackBarConfig;
    expect(config).toMatchObject({ duration: 5000, verticalPosition: 'bottom', horizontalPosition: 'center' });
  });

  it('gives dialogs the blurred backdrop and leaves the focus where it is', () => {
    const outside = document.body.appendChild(document.createElement('button'));
    outside.focus();
    const ref = TestBed.inject(MatDialog).open(ConfirmationDialogComponent, { data: { text: 'Sure?' } });
    const container = TestBed.inject(OverlayContainer).getContainerElement();
    expect(container.querySelector('.cdk-overlay-backdrop')!.classList).toContain('blurred-backdrop-bg');
    expect(ref._containerInstance._config.autoFocus).toBe(false);
    ref.close();
    outside.remove();
  });
});
