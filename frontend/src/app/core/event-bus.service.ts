import { Injectable } from '@angular/core';
import { BehaviorSubject } from 'rxjs';

import { Contact } from './contact';

/** Page-wide state shared between components; every stream hands its latest value to a new subscriber. */
@Injectable({ providedIn: 'root' })
export class EventBusService {
  readonly isForeground = new BehaviorSubject<boolean>(true);
  readonly isForeground$ = this.isForeground.asObservable();

  readonly onlineUsers = new BehaviorSubject<Contact[]>([]);
  readonly onlineUsers$ = this.onlineUsers.asObservable();

  readonly onSelectedRecipient = new BehaviorSubject<Contact | null>(null);
  readonly onSelectedRecipient$ = this.onSelectedRecipient.asObservable();

  /** Attachment server file name → local URL of its decrypted copy, for the life of the page. */
  private readonly downloadedFiles = new Map<string, string>();

  addToDownloadedFiles(attachment: string, url: string): void {
    this.downloadedFiles.set(attachment, url);
  }

  isDownloadedFile(attachment: string): string | undefined {
    return this.downloadedFiles.get(attachment);
  }
}
