import { Component, TemplateRef, viewChild } from '@angular/core';
import { TestBed } from '@angular/core/testing';

import { INITIAL_LOADER_STATE, LoaderService, LoaderState } from './loader.service';

@Component({ template: '<ng-template #custom>custom</ng-template>' })
class TemplateHost {
  readonly custom = viewChild.required<TemplateRef<unknown>>('custom');
}

function states(service: LoaderService): LoaderState[] {
  const seen: LoaderState[] = [];
  service.loaderState$.subscribe((state) => seen.push(state));
  return seen;
}

describe('LoaderService', () => {
  let service: LoaderService;
  beforeEach(() => {
    service = TestBed.inject(LoaderService);
  });

  it('hands a new subscriber the initial state at once', () => {
    expect(states(service)).toEqual([{ isLoading: false, show: false, label: null, templateRef: null, templateName: 'card', data: null }]);
    expect(INITIAL_LOADER_STATE.templateName).toBe('card');
  });

  it('show() publishes a busy state; a second show() replaces the label; hide() ends it', () => {
    const seen = states(service);
    service.show('Signing in...');
    service.show('Uploading 40%', { percent: 40 }, 'default');
    service.hide();
    expect(seen.slice(1)).toEqual([
      { isLoading: true, show: true, label: 'Signing in...', templateRef: null, templateName: 'card', data: null },
      { isLoading: true, show: true, label: 'Uploading 40%', templateRef: null, templateName: 'default', data: { percent: 40 } },
      { isLoading: false, show: false, label: null, templateRef: null, templateName: 'default', data: { percent: 40 } },
    ]);
  });

  it('keeps the data of an earlier call when a later one gives none', () => {
    const seen = states(service);
    service.show('a', { step: 1 });
    service.show('b');
    expect(seen.at(-1)).toMatchObject({ label: 'b', data: { step: 1 }, templateName: 'card' });
  });

  it('takes a view template as the first argument instead of a label', () => {
    const fixture = TestBed.createComponent(TemplateHost);
    fixture.detectChanges();
    const template = fixture.componentInstance.custom();
    const seen = states(service);
    service.show(template, { n: 1 });
    expect(seen.at(-1)).toMatchObject({ isLoading: true, show: true, label: null, templateRef: template });
    service.hide();
    expect(seen.at(-1)).toMatchObject({ templateRef: null, label: null });
  });
});
