import { AfterViewInit, Directive, ElementRef, Injector, Input, afterNextRender, booleanAttribute, inject } from '@angular/core';

/** Gives its element keyboard focus once the element's view has been drawn. */
@Directive({ selector: '[autofocus]', standalone: false })
export class AutofocusDirective implements AfterViewInit {
  @Input({ transform: booleanAttribute }) autofocusDisabled = false;

  private readonly element = inject<ElementRef<HTMLElement>>(ElementRef);
  private readonly injector = inject(Injector);

  ngAfterViewInit(): void {
    if (this.autofocusDisabled) {
      return;
    }
    // After the render, so that dialogs and overlays have attached the element to the page.
    afterNextRender(() => this.element.nativeElement.focus(), { injector: this.injector });
  }
}
