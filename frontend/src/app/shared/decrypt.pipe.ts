import { Pipe, PipeTransform } from '@angular/core';

import { callBackend } from '../core/backend';
import { settlePair } from '../core/settle-pair';

/** `message.encrypted | decrypt | async`: the plaintext, or null when the backend cannot decrypt it. */
@Pipe({ name: 'decrypt', standalone: false })
export class DecryptPipe implements PipeTransform {
  async transform(encrypted: string | null | undefined): Promise<string | null> {
    if (typeof encrypted !== 'string' || encrypted === '') {
      return null;
    }
    const [error, plaintext] = await settlePair(callBackend<string>('DecryptMessage', encrypted));
    return error || typeof plaintext !== 'string' ? null : plaintext;
  }
}
