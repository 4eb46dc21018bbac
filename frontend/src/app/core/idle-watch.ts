import { DOCUMENT } from '@angular/common';
import { Injectable, NgZone, PLATFORM_ID, Provider, inject } from '@angular/core';
import { AutoResume, EventTargetInterruptSource, Idle, IdleExpiry, LocalStorage, LocalStorageExpiry } from '@ng-idle/core';

/** Each source passes the first event of a burst and then nothing for this long. */
export const INTERRUPT_THROTTLE_MS = 500;
/** The detector's countdown after the idle period; its notifications are unused. */
export const IDLE_TIMEOUT_S = 5;
/** Prefix of the records the detector keeps in local storage. */
export const IDLE_STORAGE_PREFIX = 'ng2Idle.';

const DOCUMENT_EVENTS = 'mousemove keydown DOMMouseScroll mousewheel wheel mousedown touchstart touchmove scroll';

/** Pointer, key, wheel, touch and scroll activity on the document. */
export class DocumentActivitySource extends EventTargetInterruptSource {
  constructor(doc: Document) {
    super(() => doc, DOCUMENT_EVENTS, { throttleDelay: INTERRUPT_THROTTLE_MS });
  }

  // Some engines fire synthetic moves without motion (for example when a notification appears).
  protected override filterEvent(event: Event): boolean {
    const move = event as MouseEvent;
    return event.type === 'mousemove' && move.movementX === 0 && move.movementY === 0;
  }
}

/** Storage changes made elsewhere, except the detector's own bookkeeping. */
export class ForeignStorageSource extends EventTargetInterruptSource {
  constructor(win: Window) {
    super(() => win, 'storage', { throttleDelay: INTERRUPT_THROTTLE_MS });
  }

  protected override filterEvent(event: Event): boolean {
    const key = (event as StorageEvent).key;
    return typeof key === 'string' && key.startsWith(IDLE_STORAGE_PREFIX);
  }
}

/**
 * The detector polls once a second through zone.run(), which would run change detection over the
 * whole page every second. Nothing of the page depends on its ticks, so they stay outside the zone.
 */
function zoneFreeIdle(): Idle {
  const zone = inject(NgZone);
  const outside = {
    run: <T>(fn: () => T): T => fn(),
    runOutsideAngular: <T>(fn: () => T): T => zone.runOutsideAngular(fn),
  } as NgZone;
  return new Idle(inject(IdleExpiry), outside, undefined, inject(PLATFORM_ID));
}

export function provideIdleDetection(): Provider[] {
  return [
    LocalStorage,
    LocalStorageExpiry,
    { provide: IdleExpiry, useExisting: LocalStorageExpiry },
    { provide: Idle, useFactory: zoneFreeIdle },
  ];
}

/** Idle period in seconds for the inactivity setting (minutes), or null when it asks for no watch. */
export function idlePeriodSeconds(inactivityMinutes: unknown): number | null {
  const minutes = typeof inactivityMinutes === 'string' && inactivityMinutes.trim() !== '' ? Number(inactivityMinutes) : inactivityMinutes;
  if (typeof minutes !== 'number' || !Number.isFinite(minutes) || minutes <= 0) {
    return null;
  }
  return minutes * 60;
}

/**
 * Reports user activity so that the backend's inactivity timer, which decides about locking,
 * keeps restarting while the user works.
 */
@Injectable({ providedIn: 'root' })
export class IdleWatchService {
  private readonly idle = inject(Idle);
  private readonly document = inject(DOCUMENT);
  private started = false;

  get isWatching(): boolean {
    return this.started;
  }

  /** Sets the detector up once for the page; false (and no detection at all) for a non-positive period. */
  start(inactivityMinutes: unknown, onActivity: () => void): boolean {
    if (this.started) {
      return true;
    }
    const seconds = idlePeriodSeconds(inactivityMinutes);
    if (seconds === null) {
      return false;
    }
    this.idle.setIdle(seconds);
    this.idle.setTimeout(IDLE_TIMEOUT_S);
    // Watching restarts from here, once per interrupt, instead of inside the detector.
    this.idle.setAutoResume(AutoResume.disabled);
    this.idle.setInterrupts([new DocumentActivitySource(this.document), new ForeignStorageSource(this.document.defaultView ?? window)]);
    this.idle.onInterrupt.subscribe(() => {
      this.idle.watch();
      onActivity();
    });
    this.idle.watch();
    this.started = true;
    return true;
  }

  /** Restarts watching; after a time-out the detector ignores input until this is called. */
  rewatch(): void {
    if (this.started) {
      this.idle.watch();
    }
  }

  /** Seconds of the configured idle period, for diagnostics and tests. */
  get idleSeconds(): number | null {
    return this.started ? this.idle.getIdle() : null;
  }
}
