import { TestBed } from '@angular/core/testing';

import { Contact } from './contact';
import { EventBusService } from './event-bus.service';

function latest<T>(subscribe: (next: (value: T) => void) => unknown): T[] {
  const seen: T[] = [];
  subscribe((value) => seen.push(value));
  return seen;
}

describe('EventBusService', () => {
  let bus: EventBusService;
  beforeEach(() => {
    bus = TestBed.inject(EventBusService);
  });

  it('gives a new subscriber the initial values at once', () => {
    expect(latest<boolean>((next) => bus.isForeground$.subscribe(next))).toEqual([true]);
    expect(latest<Contact[]>((next) => bus.onlineUsers$.subscribe(next))).toEqual([[]]);
    expect(latest<Contact | null>((next) => bus.onSelectedRecipient$.subscribe(next))).toEqual([null]);
  });

  it('gives a late subscriber the latest value, not the history', () => {
    const alice: Contact = { userID: 'u1', username: 'alice', isOnline: true };
    bus.isForeground.next(false);
    bus.onSelectedRecipient.next(alice);
    expect(latest<boolean>((next) => bus.isForeground$.subscribe(next))).toEqual([false]);
    expect(latest<Contact | null>((next) => bus.onSelectedRecipient$.subscribe(next))).toEqual([alice]);
  });

  it('remembers downloaded files by attachment name', () => {
    expect(bus.isDownloadedFile('a.enc')).toBeUndefined();
    bus.addToDownloadedFiles('a.enc', 'http://127.0.0.1:8080/downloads/bob/a.png');
    bus.addToDownloadedFiles('a.enc', 'http://127.0.0.1:8080/downloads/bob/a-2.png');
    expect(bus.isDownloadedFile('a.enc')).toBe('http://127.0.0.1:8080/downloads/bob/a-2.png');
    expect(bus.isDownloadedFile('b.enc')).toBeUndefined();
  });
});
