import { Component } from '@angular/core';

/** The home screen; it draws nothing until a valid session exists. */
@Component({
  selector: 'app-home',
  standalone: false,
  template: '',
})
export class HomeComponent {}
