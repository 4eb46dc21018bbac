import { idlePeriodSeconds } from './idle-watch';

describe('idle period from the inactivity setting (minutes)', () => {
  it.each([
    { minutes: 10, seconds: 600 },
    { minutes: 1, seconds: 60 },
    { minutes: 0.5, seconds: 30 },
    { minutes: '10', seconds: 600 },
    { minutes: 0, seconds: null },
    { minutes: -1, seconds: null },
    { minutes: '', seconds: null },
    { minutes: 'ten', seconds: null },
    { minutes: Number.NaN, seconds: null },
    { minutes: Number.POSITIVE_INFINITY, seconds: null },
    { minutes: null, seconds: null },
    { minutes: undefined, seconds: null },
  ])('$minutes → $seconds', ({ minutes, seconds }) => {
    expect(idlePeriodSeconds(minutes)).toBe(seconds);
  });
});
