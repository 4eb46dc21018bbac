import { sha256Hex } from './sha256-hex';

/** Node's own digest, the referee; the tests run in Node, whose typings this project does not load. */
interface NodeHash {
  update(data: string | Uint8Array, encoding?: string): NodeHash;
  digest(encoding: 'hex'): string;
}
const nodeCryptoModule = 'node:crypto';
let createHash: (algorithm: string) => NodeHash;

beforeAll(async () => {
  ({ createHash } = (await import(/* @vite-ignore */ nodeCryptoModule)) as { createHash: typeof createHash });
});

const nodeSha256 = (text: string) => createHash('sha256').update(text, 'utf8').digest('hex');

function utf16leBytes(text: string): Uint8Array {
  const bytes = new Uint8Array(text.length * 2);
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    bytes[2 * i] = unit & 0xff;
    bytes[2 * i + 1] = unit >> 8;
  }
  return bytes;
}

describe('sha256Hex', () => {
  it.each([
    { case: 'the empty text', text: '' },
    { case: 'ASCII', text: 'hello world' },
    { case: 'Polish and Italian letters', text: 'Zażółć gęślą jaźń, perché così' },
    { case: 'characters outside the BMP', text: 'pizza 🍕 and 𝄞' },
  ])('digests the UTF-8 bytes of $case', async ({ text }) => {
    const hex = await sha256Hex(text);
    expect(hex).toMatch(/^[0-9a-f]{64}$/);
    expect(hex).toBe(nodeSha256(text));
  });

  it('differs from a digest of the UTF-16 code units', async () => {
    const text = 'ł';
    const utf16 = createHash('sha256').update(utf16leBytes(text)).digest('hex');
    expect(await sha256Hex(text)).not.toBe(utf16);
  });

  it('keeps leading zero digits of every byte', async () => {
    // The digest of "abc" begins with the byte 0xba and contains 0x01, 0x03 and 0x00-padded bytes.
    expect(await sha256Hex('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  });
});
