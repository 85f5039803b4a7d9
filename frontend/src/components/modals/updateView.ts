import type { UpdateProgress } from '../../lib/types';

const MB = 1048576;

export const IDLE_PROGRESS: UpdateProgress = { phase: 'idle', downloaded: 0, total: 0, percent: 0 };

/** "1% (0.7/66.8 MB)": the sizes only once the package's size is known. */
export function downloadFigures(progress: Pick<UpdateProgress, 'percent' | 'downloaded' | 'total'>): string {
  const percent = `${(progress.percent || 0).toFixed(0)}%`;
  if (!(progress.total > 0)) return percent;
  const done = ((progress.downloaded || 0) / MB).toFixed(1);
  const total = (progress.total / MB).toFixed(1);
  return `${percent} (${done}/${total} MB)`;
}

/** The bar never shrinks to nothing, so a starting download is seen to start. */
export function downloadBarWidth(percent: number): number {
  return Math.min(100, Math.max(3, percent || 0));
}
