import { Component, Input, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';

import { SharedModule } from './shared.module';

let created = 0;

@Component({ selector: 'counted-child', template: '{{ value }}' })
class CountedChild {
  @Input() value: unknown;
  constructor() {
    created++;
  }
}

@Component({
  imports: [SharedModule, CountedChild],
  template: `
    <div class="as" *ngLet="value() as v"><counted-child [value]="v" /></div>
    <div class="of" *ngLet="let v of value()">{{ v }}</div>
  `,
})
class Host {
  value = signal<unknown>(0);
}

describe('ngLet', () => {
  beforeEach(() => {
    created = 0;
    TestBed.configureTestingModule({ imports: [Host] });
  });

  it('renders once, even for a falsy value, and updates the context in place', () => {
    const fixture = TestBed.createComponent(Host);
    fixture.detectChanges();
    const as = () => fixture.nativeElement.querySelector('.as').textContent.trim();
    const of = () => fixture.nativeElement.querySelector('.of').textContent.trim();
    expect(as()).toBe('0');
    expect(of()).toBe('0');
    const firstView = fixture.nativeElement.querySelector('.as');

    for (const next of [null, 'x', false, 42]) {
      fixture.componentInstance.value.set(next);
      fixture.detectChanges();
      expect(as()).toBe(next === null ? '' : String(next));
      expect(of()).toBe(next === null ? '' : String(next));
    }
    expect(created).toBe(1);
    expect(fixture.nativeElement.querySelector('.as')).toBe(firstView);
  });
});
