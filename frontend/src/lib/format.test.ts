import { expect, it } from 'vitest';
import { formatBytes } from './format';

it.each([
  [undefined, undefined, '0 B'],
  [null, undefined, '0 B'],
  [0, undefined, '0 B'],
  [-5, undefined, '0 B'],
  [1, undefined, '1 B'],
  [1023, undefined, '1023 B'],
  [1024, undefined, '1 KB'],
  [1536, undefined, '1.5 KB'],
  [1048576, undefined, '1 MB'],
  [5242880, undefined, '5 MB'],
  [1572864, 0, '2 MB'],
  [1572864, -3, '2 MB'],
  [1234567, 2, '1.18 MB'],
  [1024 ** 3, undefined, '1 GB'],
  [1024 ** 4 * 2.25, 2, '2.25 TB'],
  [1024 ** 5, undefined, '1 PB'],
  [1024 ** 6, undefined, '1024 PB'],
  [70_000_000, undefined, '66.8 MB'],
])('formatBytes(%s, %s) is %s', (bytes, decimals, text) => {
  expect(formatBytes(bytes as number | null | undefined, decimals)).toBe(text);
});
