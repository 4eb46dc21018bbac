import { Component, NgZone, TemplateRef, viewChild } from '@angular/core';
import { ComponentFixture, TestBed } from '@angular/core/testing';
import { TranslateService, provideTranslateService } from '@ngx-translate/core';

import { CoreModule } from '../core.module';
import { LoaderService } from './loader.service';

@Component({
  imports: [CoreModule],
  template: `
    <loader-overlay />
    <ng-template #custom let-label="label" let-data="data"
      ><b class="custom">{{ label }}/{{ data.n }}</b></ng-template
    >
  `,
})
class Host {
  readonly custom = viewChild.required<TemplateRef<unknown>>('custom');
}

describe('loader-overlay', () => {
  let fixture: ComponentFixture<Host>;
  let loader: LoaderService;
  const overlay = () => fixture.nativeElement.querySelector('.loader-overlay') as HTMLElement | null;

  beforeEach(async () => {
    TestBed.configureTestingModule({ imports: [Host], providers: [provideTranslateService({ fallbackLang: 'en', lang: 'en' })] });
    TestBed.inject(TranslateService).setTranslation('en', { LOCKSCREEN: { PWD: 'Your password' } });
    loader = TestBed.inject(LoaderService);
    fixture = TestBed.createComponent(Host);
    fixture.autoDetectChanges();
    await fixture.whenStable();
  });

  afterEach(() => document.body.classList.remove('loading'));

  it('is hidden and leaves the page sharp until something is busy', () => {
    expect(overlay()).toBeNull();
    expect(document.body.classList.contains('loading')).toBe(false);
  });

  it('draws the card with the translated label and marks the body busy; hide() removes both', async () => {
    loader.show('LOCKSCREEN.PWD');
    await fixture.whenStable();
    expect(document.body.classList.contains('loading')).toBe(true);
    const card = overlay()!.querySelector('.loader-card')!;
    expect(card.querySelector('.loader-card__label')!.textContent!.trim()).toBe('Your password');
    expect(card.querySelector('mat-progress-bar')!.getAttribute('mode')).toBe('indeterminate');

    loader.show('Uploading 50%');
    await fixture.whenStable();
    expect(overlay()!.querySelector('.loader-card__label')!.textContent!.trim()).toBe('Uploading 50%');

    loader.hide();
    await fixture.whenStable();
    expect(overlay()).toBeNull();
    expect(document.body.classList.contains('loading')).toBe(false);
  });

  it('leaves out the card header when there is no label', async () => {
    loader.show();
    await fixture.whenStable();
    expect(overlay()!.querySelector('.loader-card mat-progress-bar')).not.toBeNull();
    expect(overlay()!.querySelector('mat-card-header')).toBeNull();
  });

  it('draws the grid view with its delays in reading order and the label under it', async () => {
    loader.show('Syncing messages...', null, 'default');
    await fixture.whenStable();
    const cubes = [...overlay()!.querySelectorAll<HTMLElement>('.loader-grid__cube')];
    expect(cubes.map((cube) => cube.style.animationDelay)).toEqual(['0.2s', '0.3s', '0.4s', '0.1s', '0.2s', '0.3s', '0s', '0.1s', '0.2s']);
    expect(overlay()!.querySelector('.loader-grid__label')!.textContent!.trim()).toBe('Syncing messages...');
    expect(overlay()!.querySelector('.loader-card')).toBeNull();
  });

  it("draws a caller's template with the label and data", async () => {
    loader.show(fixture.componentInstance.custom(), { n: 7 });
    await fixture.whenStable();
    expect(overlay()!.querySelector('.custom')!.textContent).toBe('/7');
    expect(overlay()!.querySelector('.loader-card, .loader-grid')).toBeNull();
  });

  it('follows a show() made outside the zone, as bridge callbacks are', async () => {
    TestBed.inject(NgZone).runOutsideAngular(() => loader.show('Unlocking...'));
    await fixture.whenStable();
    expect(overlay()!.textContent).toContain('Unlocking...');
  });
});
