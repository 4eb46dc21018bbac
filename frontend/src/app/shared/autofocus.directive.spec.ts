import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';

import { SharedModule } from './shared.module';

@Component({
  imports: [SharedModule],
  template: `
    <input class="first" />
    @if (shown()) {
      <input class="late" autofocus [autofocusDisabled]="disabled" />
    }
  `,
})
class Host {
  shown = signal(false);
  disabled = false;
}

describe('autofocus', () => {
  it.each([
    { case: 'takes the focus when its view is shown', disabled: false, focused: '.late' },
    { case: 'leaves the focus alone when autofocusDisabled is true', disabled: true, focused: '.first' },
  ])('$case', async ({ disabled, focused }) => {
    TestBed.configureTestingModule({ imports: [Host] });
    const fixture = TestBed.createComponent(Host);
    fixture.componentInstance.disabled = disabled;
    fixture.autoDetectChanges();
    await fixture.whenStable();
    fixture.nativeElement.querySelector('.first').focus();

    fixture.componentInstance.shown.set(true);
    await fixture.whenStable();
    expect(fixture.nativeElement.querySelector('.late')).not.toBeNull();
    expect(document.activeElement).toBe(fixture.nativeElement.querySelector(focused));
  });
});
