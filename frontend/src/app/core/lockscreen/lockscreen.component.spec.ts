import { OverlayContainer } from '@angular/cdk/overlay';
import { ComponentFixture, TestBed } from '@angular/core/testing';
import { TranslateService, provideTranslateService } from '@ngx-translate/core';

import { CoreModule } from '../core.module';
import { LoaderService, LoaderState } from '../loader/loader.service';
import { FakeBridge, fakeBridge, installBridge } from '../testing/fake-bridge';
import { LockscreenComponent } from './lockscreen.component';

const EN = {
  GLOBAL: {
    BTNS: { UNLOCK: 'Unlock' },
    FORMS: { VAL: { NOT_BLANK: 'Cannot be empty', MIN_LENGTH: 'Requires min {{length}} characters' } },
  },
  LOCKSCREEN: { PWD: 'Your password' },
};

describe('lockscreen', () => {
  let fixture: ComponentFixture<LockscreenComponent>;
  let bridge: FakeBridge;
  let restoreBridge: () => void;
  let loaderStates: LoaderState[];

  const el = () => fixture.nativeElement as HTMLElement;
  const input = () => el().querySelector('input') as HTMLInputElement;
  const button = () => el().querySelector('button[type="submit"]') as HTMLButtonElement;
  const errors = () => [...el().querySelectorAll('mat-error')].map((e) => e.textContent!.trim());
  const toasts = () =>
    [...TestBed.inject(OverlayContainer).getContainerElement().querySelectorAll('.mat-mdc-snack-bar-container')].map((toast) => ({
      text: toast.querySelector('simple-snack-bar .mdc-snackbar__label')!.textContent!.trim(),
      error: toast.classList.contains('error'),
    }));

  async function type(text: string): Promise<void> {
    input().value = text;
    input().dispatchEvent(new Event('input'));
    await fixture.whenStable();
  }

  async function submit(): Promise<void> {
    button().click();
    // The call, the loader and the toast settle over a few turns.
    for (let i = 0; i < 5; i++) {
      await fixture.whenStable();
    }
  }

  beforeEach(async () => {
    bridge = fakeBridge({ UnlockScreen: (password: string) => password === 'correct horse' });
    restoreBridge = installBridge(bridge);
    TestBed.configureTestingModule({ imports: [CoreModule], providers: [provideTranslateService({ fallbackLang: 'en', lang: 'en' })] });
    TestBed.inject(TranslateService).setTranslation('en', EN);
    loaderStates = [];
    TestBed.inject(LoaderService).loaderState$.subscribe((state) => loaderStates.push(state));
    fixture = TestBed.createComponent(LockscreenComponent);
    fixture.autoDetectChanges();
    await fixture.whenStable();
  });

  afterEach(() => restoreBridge());

  it('shows the lock icon and the translated field, focused on open', () => {
    expect(el().querySelector('mat-icon')!.textContent!.trim()).toBe('lock');
    expect(el().querySelector('mat-label')!.textContent!.trim()).toBe('Your password');
    expect(input().placeholder).toBe('Your password');
    expect(input().type).toBe('password');
    expect(document.activeElement).toBe(input());
    expect(button().textContent!.trim()).toBe('Unlock');
  });

  it.each([
    { case: 'an empty password', text: '', disabled: true, messages: ['Cannot be empty'] },
    { case: 'a password of 3 characters', text: 'abc', disabled: true, messages: ['Requires min 4 characters'] },
    { case: 'a password of 4 characters', text: 'abcd', disabled: false, messages: [] },
  ])('$case: Unlock disabled $disabled, messages $messages', async ({ text, disabled, messages }) => {
    await type('x');
    await type(text);
    expect(button().disabled).toBe(disabled);
    expect(errors()).toEqual(messages);
  });

  it('unlocks behind the busy overlay and shows nothing more on success', async () => {
    await type('correct horse');
    await submit();
    expect(bridge.calls['UnlockScreen']).toEqual([['correct horse']]);
    expect(loaderStates.slice(1).map((s) => [s.isLoading, s.label])).toEqual([
      [true, 'Unlocking...'],
      [false, null],
    ]);
    expect(toasts()).toEqual([]);
  });

  it.each([
    { case: 'the backend says no', answer: () => false },
    { case: 'the call fails', answer: () => Promise.reject('bcrypt: hash is not set') },
    { case: 'the answer is no boolean', answer: () => 'yes' },
  ])('$case: "Password is incorrect" and the prompt stays', async ({ answer }) => {
    bridge.answer('UnlockScreen', answer);
    await type('wrong pass');
    await submit();
    expect(toasts()).toEqual([{ text: 'Password is incorrect', error: true }]);
    expect(loaderStates.at(-1)!.isLoading).toBe(false);
    expect(input().value).toBe('wrong pass');
    expect(button().disabled).toBe(false);
  });
});
