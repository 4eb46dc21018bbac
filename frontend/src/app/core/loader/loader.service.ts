import { Injectable, TemplateRef } from '@angular/core';
import { BehaviorSubject } from 'rxjs';

export type LoaderTemplateName = 'card' | 'default';

export interface LoaderState {
  isLoading: boolean;
  show: boolean;
  label: string | null;
  templateRef: TemplateRef<unknown> | null;
  templateName: LoaderTemplateName;
  data?: unknown;
}

export const INITIAL_LOADER_STATE: Readonly<LoaderState> = {
  isLoading: false,
  show: false,
  label: null,
  templateRef: null,
  templateName: 'card',
  data: null,
};

/** The page's one busy overlay; calling show() again while shown replaces the label (progress texts). */
@Injectable({ providedIn: 'root' })
export class LoaderService {
  private readonly state = new BehaviorSubject<LoaderState>({ ...INITIAL_LOADER_STATE });
  readonly loaderState$ = this.state.asObservable();

  show(label: string | TemplateRef<unknown> | null = null, data: unknown = null, templateName: LoaderTemplateName = 'card'): void {
    const next: LoaderState = {
      ...this.state.value,
      isLoading: true,
      show: true,
      label: typeof label === 'string' ? label : null,
      templateRef: label instanceof TemplateRef ? label : null,
      templateName,
    };
    if (data !== null && data !== undefined) {
      next.data = data;
    }
    this.state.next(next);
  }

  hide(): void {
    this.state.next({ ...this.state.value, isLoading: false, show: false, label: null, templateRef: null });
  }
}
