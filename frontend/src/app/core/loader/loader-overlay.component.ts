import { DOCUMENT } from '@angular/common';
import { ChangeDetectionStrategy, ChangeDetectorRef, Component, DestroyRef, OnInit, inject } from '@angular/core';

import { INITIAL_LOADER_STATE, LoaderService, LoaderState } from './loader.service';

/** Nine squares of the "default" view; each starts its cycle with this delay, in reading order. */
const GRID_DELAYS_S = [0.2, 0.3, 0.4, 0.1, 0.2, 0.3, 0, 0.1, 0.2];

/** The busy overlay, placed once in the root view; draws whatever LoaderService publishes. */
@Component({
  selector: 'loader-overlay',
  standalone: false,
  changeDetection: ChangeDetectionStrategy.OnPush,
  templateUrl: './loader-overlay.component.html',
  styleUrl: './loader-overlay.component.scss',
})
export class LoaderOverlayComponent implements OnInit {
  private readonly loader = inject(LoaderService);
  private readonly document = inject(DOCUMENT);
  private readonly changeDetector = inject(ChangeDetectorRef);
  private readonly destroyRef = inject(DestroyRef);

  readonly gridDelays = GRID_DELAYS_S.map((seconds) => `${seconds}s`);
  state: LoaderState = { ...INITIAL_LOADER_STATE };

  ngOnInit(): void {
    const subscription = this.loader.loaderState$.subscribe((state) => {
      this.state = state;
      this.document.body.classList.toggle('loading', state.isLoading);
      // Also schedules a pass when the caller ran outside the zone (bridge or socket callbacks).
      this.changeDetector.markForCheck();
    });
    this.destroyRef.onDestroy(() => {
      subscription.unsubscribe();
      this.document.body.classList.remove('loading');
    });
  }

  get visible(): boolean {
    return this.state.isLoading && this.state.show;
  }
}
