import { Component, signal } from '@angular/core';
import { TestBed } from '@angular/core/testing';

import { FakeBridge, fakeBridge, installBridge } from '../core/testing/fake-bridge';
import { DecryptPipe } from './decrypt.pipe';
import { HashPipe } from './hash.pipe';
import { SharedModule } from './shared.module';

describe('decrypt pipe', () => {
  let bridge: FakeBridge;
  let restore: () => void;

  beforeEach(() => {
    bridge = fakeBridge({
      DecryptMessage: (encrypted: string) => {
        if (encrypted === 'broken') {
          return Promise.reject('crypto/rsa: decryption error');
        }
        return `plain:${encrypted}`;
      },
    });
    restore = installBridge(bridge);
  });
  afterEach(() => restore());

  it.each([
    { case: 'a message the backend decrypts', input: 'QUJD', expected: 'plain:QUJD' },
    { case: 'a message the backend refuses', input: 'broken', expected: null },
    { case: 'no value', input: undefined, expected: null },
  ])('$case gives $expected', async ({ input, expected }) => {
    await expect(new DecryptPipe().transform(input)).resolves.toBe(expected);
  });

  it('gives null outside the desktop window, where no bridge exists', async () => {
    restore();
    window.velto = undefined;
    await expect(new DecryptPipe().transform('QUJD')).resolves.toBeNull();
  });

  @Component({
    imports: [SharedModule],
    template: `<span>{{ encrypted() | decrypt | async }}</span>`,
  })
  class Host {
    encrypted = signal('one');
  }

  it('asks the backend again only when the input changes', async () => {
    TestBed.configureTestingModule({ imports: [Host] });
    const fixture = TestBed.createComponent(Host);
    for (let i = 0; i < 3; i++) {
      fixture.detectChanges();
      await fixture.whenStable();
    }
    expect(fixture.nativeElement.textContent).toBe('plain:one');
    expect(bridge.calls['DecryptMessage']).toEqual([['one']]);

    fixture.componentInstance.encrypted.set('two');
    fixture.detectChanges();
    await fixture.whenStable();
    fixture.detectChanges();
    expect(fixture.nativeElement.textContent).toBe('plain:two');
    expect(bridge.calls['DecryptMessage']).toEqual([['one'], ['two']]);
  });
});

describe('hash pipe', () => {
  afterEach(() => vi.restoreAllMocks());

  it('gives the SHA-256 hex of the text', async () => {
    await expect(new HashPipe().transform('abc')).resolves.toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  });

  it('gives null when the input is no text or the digest fails', async () => {
    await expect(new HashPipe().transform(null)).resolves.toBeNull();
    vi.spyOn(crypto.subtle, 'digest').mockRejectedValue(new Error('not supported'));
    await expect(new HashPipe().transform('abc')).resolves.toBeNull();
  });
});
