import { enableProdMode, PlatformRef } from '@angular/core';
import { platformBrowser } from '@angular/platform-browser';

import { AppModule } from './app/app.module';
import { ENV, readEnv } from './app/core/env';
import { startPage } from './app/core/page-start';

// assets/env.js ran before this script; its record is read exactly once.
const env = readEnv(window.env);

let platform: PlatformRef | undefined;

startPage({
  window,
  document,
  env,
  enableProdMode,
  bootstrap: () => {
    // A failed start keeps the platform, so the retry on the next onload reuses it.
    platform ??= platformBrowser([{ provide: ENV, useValue: env }]);
    return platform.bootstrapModule(AppModule);
  },
});
