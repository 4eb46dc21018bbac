import { ChangeDetectorRef, Directive, EmbeddedViewRef, Input, TemplateRef, ViewContainerRef, inject } from '@angular/core';

export class NgLetContext<T> {
  $implicit: T = undefined as T;
  ngLet: T = undefined as T;
}

/**
 * `*ngLet="expr as value"` or `*ngLet="let value of expr"`: renders its template once, whatever the
 * value (a falsy value still renders, unlike *ngIf), and updates the context in place.
 */
@Directive({ selector: '[ngLet]', standalone: false })
export class NgLetDirective<T> {
  private readonly context = new NgLetContext<T>();
  private readonly changeDetector = inject(ChangeDetectorRef);
  private readonly view: EmbeddedViewRef<NgLetContext<T>>;

  constructor() {
    const templateRef = inject<TemplateRef<NgLetContext<T>>>(TemplateRef);
    this.view = inject(ViewContainerRef).createEmbeddedView(templateRef, this.context);
  }

  @Input()
  set ngLet(value: T) {
    this.update(value);
  }

  @Input()
  set ngLetOf(value: T) {
    this.update(value);
  }

  static ngTemplateContextGuard<T>(_directive: NgLetDirective<T>, context: unknown): context is NgLetContext<T> {
    return true;
  }

  private update(value: T): void {
    this.context.$implicit = value;
    this.context.ngLet = value;
    this.view.markForCheck();
    this.changeDetector.markForCheck();
  }
}
