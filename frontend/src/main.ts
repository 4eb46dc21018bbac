import { readEnv } from './app/core/env';
import { startPage } from './app/core/page-start';

// assets/env.js ran before this script; its record is read exactly once.
const env = readEnv(window.env);

// The application is a chunk of its own, fetched once the page has loaded. The page's load
// event, which the backend's first onload follows, then waits only for this small start
// script, and the application compiles while that first onload is on its way.
type Application = typeof import('./app/start-app');
let application: Promise<Application> | undefined;
function loadApplication(): Promise<Application> {
  application ??= import('./app/start-app').catch((error: unknown) => {
    application = undefined; // the next onload tries again
    throw error;
  });
  return application;
}
window.addEventListener('load', () => void loadApplication().catch(() => undefined), { once: true });

let productionMode = false;
startPage({
  window,
  document,
  env,
  enableProdMode: () => {
    productionMode = true;
  },
  bootstrap: async () => (await loadApplication()).startApp(env, productionMode),
});
