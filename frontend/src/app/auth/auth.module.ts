import { NgModule } from '@angular/core';

import { SharedModule } from '../shared/shared.module';
import { SigninComponent } from './signin/signin.component';

/** The sign-in dialog; the root component opens it when no valid session exists. */
@NgModule({
  declarations: [SigninComponent],
  imports: [SharedModule],
  exports: [SigninComponent],
})
export class AuthModule {}
