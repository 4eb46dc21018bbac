import { Component } from '@angular/core';

@Component({
  selector: 'app-root, #app',
  standalone: false,
  template: '<router-outlet />',
})
export class AppComponent {}
