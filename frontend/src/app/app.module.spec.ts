import { HashLocationStrategy, LocationStrategy } from '@angular/common';
import { HttpBackend, HttpXhrBackend } from '@angular/common/http';
import { NgZone } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { Router } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';

import { AppModule } from './app.module';
import { HomeComponent } from './home/home.component';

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
