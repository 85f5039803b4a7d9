const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'] as const;

/** A size such as "1.5 MB"; trailing zeros are dropped and PB is the largest unit. */
export function formatBytes(bytes?: number | null, decimals = 1): string {
  if (!bytes || bytes <= 0) return '0 B';
  // Walking the powers avoids log() rounding (log(1024^5)/log(1024) is not exactly 5).
  let index = 0;
  while (index < UNITS.length - 1 && bytes >= 1024 ** (index + 1)) index++;
  const places = Math.min(Math.max(0, Math.floor(decimals)), 100);
  const value = parseFloat((bytes / 1024 ** index).toFixed(places));
  return `${value} ${UNITS[index]}`;
}
