import { describe, expect, it } from 'vitest';
import { downloadBarWidth, downloadFigures } from './updateView';

describe('update download figures', () => {
  it.each([
    [{ percent: 1, downloaded: 700_000, total: 70_000_000 }, '1% (0.7/66.8 MB)'],
    [{ percent: 49.6, downloaded: 34_720_000, total: 70_000_000 }, '50% (33.1/66.8 MB)'],
    [{ percent: 100, downloaded: 70_000_000, total: 70_000_000 }, '100% (66.8/66.8 MB)'],
    [{ percent: 0, downloaded: 5_000_000, total: 0 }, '0%'],
  ])('%o reads %s', (progress, text) => {
    expect(downloadFigures(progress)).toBe(text);
  });

  it('keeps the bar at least 3 percent wide', () => {
    expect(downloadBarWidth(0)).toBe(3);
    expect(downloadBarWidth(1)).toBe(3);
    expect(downloadBarWidth(3.5)).toBe(3.5);
    expect(downloadBarWidth(64)).toBe(64);
    expect(downloadBarWidth(100)).toBe(100);
  });
});
