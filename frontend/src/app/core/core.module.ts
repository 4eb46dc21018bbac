import { NgModule } from '@angular/core';
import { MatCardModule } from '@angular/material/card';

import { SharedModule } from '../shared/shared.module';
import { LoaderOverlayComponent } from './loader/loader-overlay.component';
import { LockscreenComponent } from './lockscreen/lockscreen.component';

/** The root view's own parts: the busy overlay and the lock screen. Imported once, by AppModule. */
@NgModule({
  declarations: [LoaderOverlayComponent, LockscreenComponent],
  imports: [SharedModule, MatCardModule],
  exports: [LoaderOverlayComponent, LockscreenComponent],
})
export class CoreModule {}
