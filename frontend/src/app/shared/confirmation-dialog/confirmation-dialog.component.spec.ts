import { OverlayContainer } from '@angular/cdk/overlay';
import { ApplicationRef } from '@angular/core';
import { TestBed } from '@angular/core/testing';
import { MatDialog, MatDialogConfig, MatDialogRef } from '@angular/material/dialog';
import { TranslateService, provideTranslateService } from '@ngx-translate/core';
import { firstValueFrom } from 'rxjs';

import { escapeKey } from '../../core/testing/keys';
import { SharedModule } from '../shared.module';
import { ConfirmationDialogComponent, ConfirmationDialogData } from './confirmation-dialog.component';

const EN = {
  GLOBAL: { BTNS: { CANCEL: 'Cancel', CONFIRM: 'Yes', NO: 'No', SAVE: 'Save' } },
  HOME: { TITLE: 'Sign out?' },
};

describe('confirmation-dialog', () => {
  let container: HTMLElement;
  let ref: MatDialogRef<ConfirmationDialogComponent, unknown>;

  const settle = () => TestBed.inject(ApplicationRef).tick();
  const q = (selector: string) => container.querySelector(selector) as HTMLElement | null;
  const buttons = () =>
    [...container.querySelectorAll<HTMLButtonElement>('mat-dialog-actions button')].map((b) => ({
      label: b.textContent!.trim(),
      disabled: b.disabled,
    }));

  function open(data: ConfirmationDialogData, config: MatDialogConfig = {}): MatDialogRef<ConfirmationDialogComponent, unknown> {
    ref = TestBed.inject(MatDialog).open(ConfirmationDialogComponent, { ...config, data });
    settle();
    return ref;
  }

  async function resultOf(action: () => void): Promise<unknown> {
    const closed = firstValueFrom(ref.afterClosed());
    action();
    settle();
    return closed;
  }

  beforeEach(() => {
    TestBed.configureTestingModule({ imports: [SharedModule], providers: [provideTranslateService({ fallbackLang: 'en', lang: 'en' })] });
    TestBed.inject(TranslateService).setTranslation('en', EN);
    container = TestBed.inject(OverlayContainer).getContainerElement();
  });

  afterEach(() => TestBed.inject(MatDialog).closeAll());

  it('shows the translated title as text, and the description above the text, both as HTML', () => {
    // The framework's sanitiser says on the console that it dropped the script.
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    open({
      title: 'HOME.TITLE',
      desc: '<div class="box warning">Due to: <i>x</i></div>',
      text: 'You will <b>lose</b> it<script>alert(1)</script>',
    });
    expect(q('[mat-dialog-title]')!.textContent!.trim()).toBe('Sign out?');
    const content = q('mat-dialog-content')!;
    expect(content.firstElementChild!.className).toContain('confirmation-dialog__desc');
    expect(content.querySelector('.box.warning i')!.textContent).toBe('x');
    expect(content.querySelector('.confirmation-dialog__text b')!.textContent).toBe('lose');
    expect(content.querySelector('script')).toBeNull();
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });

  describe('the cancel and confirm pair', () => {
    it.each([
      { case: 'defaults', data: {}, inputs: {}, labels: ['Cancel', 'Yes'] },
      {
        case: 'labels from the data',
        data: { cancelButtonLabel: 'GLOBAL.BTNS.NO', okButtonLabel: 'Sign out' },
        inputs: {},
        labels: ['No', 'Sign out'],
      },
      {
        case: 'inputs before the data',
        data: { cancelButtonLabel: 'GLOBAL.BTNS.NO', okButtonLabel: 'Sign out' },
        inputs: { cancelBtnLabel: 'Keep', okBtnLabel: 'GLOBAL.BTNS.SAVE' },
        labels: ['Keep', 'Save'],
      },
    ])('$case → $labels', ({ data, inputs, labels }) => {
      open(data);
      Object.assign(ref.componentInstance, inputs);
      settle();
      expect(buttons()).toEqual([
        { label: labels[0], disabled: false },
        { label: labels[1], disabled: false },
      ]);
    });

    it('enables the confirm button as isConfirmButtonEnabled changes', () => {
      open({});
      ref.componentInstance.isConfirmButtonEnabled = false;
      settle();
      expect(buttons()[1].disabled).toBe(true);
      ref.componentInstance.isConfirmButtonEnabled = true;
      settle();
      expect(buttons()[1].disabled).toBe(false);
    });

    it('closes with true on confirm and false on cancel', async () => {
      open({});
      expect(await resultOf(() => q('.confirmation-dialog__confirm')!.click())).toBe(true);
      open({});
      expect(await resultOf(() => q('.confirmation-dialog__cancel')!.click())).toBe(false);
    });
  });

  describe('custom buttons', () => {
    const list = [
      { label: 'OK', returnValue: true },
      { label: 'GLOBAL.BTNS.SAVE', returnValue: 'save', disabled: true },
      { label: 'Later', returnValue: { later: 1 } },
    ];

    it('replace the pair, in list order, with their disabled state', () => {
      open({ buttons: list });
      expect(buttons()).toEqual([
        { label: 'OK', disabled: false },
        { label: 'Save', disabled: true },
        { label: 'Later', disabled: false },
      ]);
    });

    it('close with the chosen return value', async () => {
      open({ buttons: list });
      const third = container.querySelectorAll<HTMLButtonElement>('mat-dialog-actions button')[2];
      expect(await resultOf(() => third.click())).toEqual({ later: 1 });
    });

    it('from the input take precedence over the data and refresh at once', () => {
      open({ buttons: list });
      ref.componentInstance.buttons = [{ label: 'Only', returnValue: 1 }];
      settle();
      expect(buttons()).toEqual([{ label: 'Only', disabled: false }]);
    });

    it('an empty list leaves the cancel and confirm pair', () => {
      open({ buttons: [] });
      expect(buttons().map((b) => b.label)).toEqual(['Cancel', 'Yes']);
    });
  });

  describe('dismissal closes with false', () => {
    it.each([
      { case: 'Escape', dismiss: () => document.body.dispatchEvent(escapeKey()) },
      { case: 'the close icon', dismiss: () => q('.confirmation-dialog__close')!.click() },
      { case: 'the backdrop', dismiss: () => q('.cdk-overlay-backdrop')!.click() },
    ])('$case', async ({ dismiss }) => {
      open({ text: 'Sure?' });
      expect(await resultOf(dismiss)).toBe(false);
    });

    it('but not when the opener disabled closing', () => {
      open({ text: 'Sure?', hasCloseBtn: false }, { disableClose: true });
      let closed = false;
      ref.afterClosed().subscribe(() => (closed = true));
      document.body.dispatchEvent(escapeKey());
      q('.cdk-overlay-backdrop')!.click();
      settle();
      expect(closed).toBe(false);
      expect(q('confirmation-dialog')).not.toBeNull();
    });
  });

  it.each([
    { hasCloseBtn: undefined, shown: true },
    { hasCloseBtn: true, shown: true },
    { hasCloseBtn: false, shown: false },
  ])('hasCloseBtn $hasCloseBtn: close icon shown $shown', ({ hasCloseBtn, shown }) => {
    open({ hasCloseBtn });
    expect(q('.confirmation-dialog__close') !== null).toBe(shown);
  });
});
