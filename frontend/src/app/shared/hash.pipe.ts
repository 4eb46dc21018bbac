import { Pipe, PipeTransform } from '@angular/core';

import { sha256Hex } from '../core/sha256-hex';

/** `text | hash | async`: the SHA-256 hex of the text, or null when the digest fails. */
@Pipe({ name: 'hash', standalone: false })
export class HashPipe implements PipeTransform {
  transform(text: string | null | undefined): Promise<string | null> {
    if (typeof text !== 'string') {
      return Promise.resolve(null);
    }
    return sha256Hex(text).catch(() => null);
  }
}
