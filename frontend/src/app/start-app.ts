import { enableProdMode, PlatformRef } from '@angular/core';
import { platformBrowser } from '@angular/platform-browser';

import { AppModule } from './app.module';
import { VeltoEnv } from './core/env';
import { ENV } from './core/env.token';

let platform: PlatformRef | undefined;

/** Starts the view framework with the application module. */
export function startApp(env: VeltoEnv, productionMode: boolean): Promise<unknown> {
  if (productionMode && !platform) {
    enableProdMode();
  }
  // A failed start keeps the platform, so the retry on the next onload reuses it.
  platform ??= platformBrowser([{ provide: ENV, useValue: env }]);
  return platform.bootstrapModule(AppModule);
}
