import { ChangeDetectionStrategy, Component, Input, computed, inject, signal } from '@angular/core';
import { MAT_DIALOG_DATA, MatDialogRef } from '@angular/material/dialog';
import { ESCAPE, hasModifierKey } from '@angular/cdk/keycodes';

export interface ConfirmationDialogButton {
  label: string;
  returnValue: unknown;
  disabled?: boolean;
}

export interface ConfirmationDialogData {
  title?: string;
  /** Translated, then inserted as (sanitised) HTML. */
  text?: string;
  /** Translated, then inserted as (sanitised) HTML above the text. */
  desc?: string;
  buttons?: ConfirmationDialogButton[];
  hasCloseBtn?: boolean;
  cancelButtonLabel?: string;
  okButtonLabel?: string;
}

/**
 * A yes/no or custom-button dialog. It closes with true (confirm), a custom button's returnValue,
 * or false when dismissed; openers treat anything but true as a refusal.
 */
@Component({
  selector: 'confirmation-dialog',
  standalone: false,
  changeDetection: ChangeDetectionStrategy.OnPush,
  templateUrl: './confirmation-dialog.component.html',
  styleUrl: './confirmation-dialog.component.scss',
})
export class ConfirmationDialogComponent {
  readonly dialogRef = inject<MatDialogRef<ConfirmationDialogComponent, unknown>>(MatDialogRef);
  readonly data: ConfirmationDialogData = inject<ConfirmationDialogData | null>(MAT_DIALOG_DATA, { optional: true }) ?? {};

  private readonly cancelBtnLabelInput = signal<string | undefined>(undefined);
  private readonly okBtnLabelInput = signal<string | undefined>(undefined);
  private readonly confirmEnabled = signal(true);
  private readonly buttonsInput = signal<ConfirmationDialogButton[] | undefined>(undefined);

  @Input() set cancelBtnLabel(value: string | undefined) {
    this.cancelBtnLabelInput.set(value);
  }
  get cancelBtnLabel(): string | undefined {
    return this.cancelBtnLabelInput();
  }

  @Input() set okBtnLabel(value: string | undefined) {
    this.okBtnLabelInput.set(value);
  }
  get okBtnLabel(): string | undefined {
    return this.okBtnLabelInput();
  }

  @Input() set isConfirmButtonEnabled(value: boolean) {
    this.confirmEnabled.set(value !== false);
  }
  get isConfirmButtonEnabled(): boolean {
    return this.confirmEnabled();
  }

  @Input() set buttons(value: ConfirmationDialogButton[] | undefined) {
    this.buttonsInput.set(value);
  }
  get buttons(): ConfirmationDialogButton[] | undefined {
    return this.buttonsInput();
  }

  readonly hasCloseBtn = this.data.hasCloseBtn !== false;
  readonly cancelLabel = computed(() => this.cancelBtnLabelInput() || this.data.cancelButtonLabel || 'GLOBAL.BTNS.CANCEL');
  readonly okLabel = computed(() => this.okBtnLabelInput() || this.data.okButtonLabel || 'GLOBAL.BTNS.CONFIRM');
  readonly confirmDisabled = computed(() => !this.confirmEnabled());
  /** The custom buttons, or null for the cancel/confirm pair; an empty list leaves the pair. */
  readonly customButtons = computed(() => {
    const list = this.buttonsInput() ?? this.data.buttons;
    return Array.isArray(list) && list.length > 0 ? list : null;
  });

  constructor() {
    // The dialog kit closes on Escape and backdrop with no value; here a dismissal is an explicit
    // false, like the cancel button. An opener that disabled closing keeps it disabled.
    const dismissible = !this.dialogRef.disableClose;
    this.dialogRef.disableClose = true;
    if (dismissible) {
      this.dialogRef.keydownEvents().subscribe((event) => {
        if (event.keyCode === ESCAPE && !hasModifierKey(event)) {
          event.preventDefault();
          this.dismiss();
        }
      });
      this.dialogRef.backdropClick().subscribe(() => this.dismiss());
    }
  }

  dismiss(): void {
    this.dialogRef.close(false);
  }

  confirm(): void {
    this.dialogRef.close(true);
  }

  choose(button: ConfirmationDialogButton): void {
    if (!button.disabled) {
      this.dialogRef.close(button.returnValue);
    }
  }
}
