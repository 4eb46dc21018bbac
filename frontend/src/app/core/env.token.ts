import { InjectionToken } from '@angular/core';

import { VeltoEnv } from './env';

/** The environment record, for services that take it by injection. */
export const ENV = new InjectionToken<VeltoEnv>('velto environment');
