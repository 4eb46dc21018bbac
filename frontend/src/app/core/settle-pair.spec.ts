import { settlePair } from './settle-pair';

describe('settlePair', () => {
  it.each([
    { case: 'a resolved value', promise: () => Promise.resolve(42), expected: [null, 42] },
    { case: 'a resolved undefined', promise: () => Promise.resolve(undefined), expected: [null, undefined] },
    { case: 'a resolved false', promise: () => Promise.resolve(false), expected: [null, false] },
    {
      case: 'a rejection with the bridge error text',
      promise: () => Promise.reject('file not found'),
      expected: ['file not found', undefined],
    },
  ])('$case', async ({ promise, expected }) => {
    await expect(settlePair(promise() as Promise<unknown>)).resolves.toEqual(expected);
  });

  it('copies the fields of extra onto a rejected error and keeps the error itself', async () => {
    const error = new Error('refused');
    const [caught, result] = await settlePair(Promise.reject(error), { code: 'E_ACK', attempt: 2 });
    expect(caught).toBe(error);
    expect(caught.code).toBe('E_ACK');
    expect(caught.attempt).toBe(2);
    expect(result).toBeUndefined();
  });

  it('leaves a resolved value untouched by extra', async () => {
    const value = { ok: true };
    const [error, result] = await settlePair(Promise.resolve(value), { code: 'E_ACK' });
    expect(error).toBeNull();
    expect(result).toEqual({ ok: true });
  });

  describe('never rejects and never reports a failure as success', () => {
    it.each([
      { case: 'undefined', reason: undefined },
      { case: 'null', reason: null },
      { case: 'an empty text', reason: '' },
      { case: 'false', reason: false },
    ])('a rejection with $case gives an Error carrying extra', async ({ reason }) => {
      const [error, result] = await settlePair(Promise.reject(reason), { code: 7 });
      expect(error).toBeInstanceOf(Error);
      expect(error.code).toBe(7);
      expect(result).toBeUndefined();
    });

    it('a frozen error and a text error with extra', async () => {
      const frozen = Object.freeze(new Error('frozen'));
      const [first] = await settlePair(Promise.reject(frozen), { code: 1 });
      expect(first).toBe(frozen);
      const [second] = await settlePair(Promise.reject('plain text'), { code: 1 });
      expect(second).toBe('plain text');
    });
  });
});
