import { ChangeDetectionStrategy, Component, inject, signal } from '@angular/core';
import { AbstractControl, FormControl, FormGroup, Validators } from '@angular/forms';
import { ErrorStateMatcher } from '@angular/material/core';

import { callBackend } from '../backend';
import { LoaderService } from '../loader/loader.service';
import { settlePair } from '../settle-pair';
import { SnackbarService } from '../snackbar.service';

export const LOCKSCREEN_MIN_PASSWORD_LENGTH = 4;

/** Messages show while typing, not only after the field lost focus. */
const SHOW_WHILE_TYPING: ErrorStateMatcher = {
  isErrorState: (control: AbstractControl | null) => !!control && control.invalid && (control.dirty || control.touched),
};

/**
 * The password prompt over the locked window. A correct password makes the backend send
 * "app:screen:unlock", which removes this view; nothing else happens here on success.
 */
@Component({
  selector: 'lockscreen',
  standalone: false,
  changeDetection: ChangeDetectionStrategy.OnPush,
  templateUrl: './lockscreen.component.html',
  styleUrl: './lockscreen.component.scss',
})
export class LockscreenComponent {
  private readonly loader = inject(LoaderService);
  private readonly snackbar = inject(SnackbarService);

  readonly minLength = LOCKSCREEN_MIN_PASSWORD_LENGTH;
  readonly form = new FormGroup({
    password: new FormControl('', {
      nonNullable: true,
      validators: [Validators.required, Validators.minLength(LOCKSCREEN_MIN_PASSWORD_LENGTH)],
    }),
  });
  readonly unlocking = signal(false);
  readonly errorStateMatcher = SHOW_WHILE_TYPING;

  get password(): FormControl<string> {
    return this.form.controls.password;
  }

  async unlock(): Promise<void> {
    if (this.form.invalid || this.unlocking()) {
      return;
    }
    this.unlocking.set(true);
    this.loader.show('Unlocking...');
    const [error, unlocked] = await settlePair(callBackend<boolean>('UnlockScreen', this.password.value));
    this.loader.hide();
    this.unlocking.set(false);
    if (error || unlocked !== true) {
      this.snackbar.openError('Password is incorrect');
    }
  }
}
