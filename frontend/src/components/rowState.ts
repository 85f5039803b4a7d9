// What a row shows for a status and a download-progress record, kept apart
// from the markup so the whole table of cases can be checked directly.
import type { TextKey, TextParams } from '../i18n/translate';
import { formatBytes } from '../lib/format';
import type { DownloadProgress } from '../lib/types';

type Text = { key: TextKey; params?: TextParams } | { raw: string };

export type StatusChip = 'running' | 'starting' | 'stopping' | 'error' | 'stopped';

export interface BusyView {
  busy: true;
  /** The second-line progress text. */
  detail: Text;
  /** The word beside the spinner on the right. */
  phaseWord: TextKey;
  /** Whole percent, shown only when above 0. */
  percent: number | null;
  /** Bar width in percent, or 'pulse' for a full pulsing bar. */
  bar: number | 'pulse';
}

export interface IdleView {
  busy: false;
  chip: StatusChip;
  /** The start/stop button. */
  toggle: 'start' | 'stop' | 'starting' | 'stopping';
}

export type RowView = BusyView | IdleView;

/**
 * A row is in set-up only while its own status says so: progress records are
 * kept per engine version, and another instance of that version (or this one,
 * once its set-up failed) must not borrow them.
 */
export function isBusy(status: string): boolean {
  return status === 'downloading';
}

function detailText(progress: DownloadProgress | undefined): Text {
  switch (progress?.phase) {
    case 'extracting':
      return progress.message
        ? { raw: progress.message }
        : { key: 'serviceRow.phases.extractingFiles' };
    case 'initializing':
      return { key: 'serviceRow.phases.initializingDatabase' };
    case 'verifying':
      return { key: 'serviceRow.phases.verifyingChecksum' };
  }
  if (progress && progress.bytes_total > 0) {
    return { raw: `${formatBytes(progress.bytes_done)} / ${formatBytes(progress.bytes_total)}` };
  }
  if (progress && progress.bytes_done > 0) {
    return { key: 'serviceRow.phases.downloaded', params: { bytes: formatBytes(progress.bytes_done) } };
  }
  return { key: 'serviceRow.phases.downloadingPackage' };
}

function phaseWord(progress: DownloadProgress | undefined): TextKey {
  switch (progress?.phase) {
    case 'extracting':
      return 'serviceRow.phases.extracting';
    case 'initializing':
      return 'serviceRow.phases.initializing';
    case 'verifying':
      return 'serviceRow.phases.verifying';
    default:
      return 'serviceRow.phases.downloading';
  }
}

function barWidth(progress: DownloadProgress | undefined): number | 'pulse' {
  if (!progress || progress.phase === 'extracting' || progress.phase === 'initializing') {
    return 'pulse';
  }
  const percent = Number(progress.percent) || 0;
  return Math.min(100, Math.max(6, percent));
}

export function rowView(status: string, progress: DownloadProgress | undefined): RowView {
  if (isBusy(status)) {
    // Initialisation reports no progress of its own (its record says 100 throughout).
    const measured = progress && progress.phase !== 'initializing' && progress.percent > 0;
    const percent = measured ? Math.round(progress.percent) : null;
    return {
      busy: true,
      detail: detailText(progress),
      phaseWord: phaseWord(progress),
      percent,
      bar: barWidth(progress),
    };
  }
  let chip: StatusChip = 'stopped';
  if (status === 'running' || status === 'starting' || status === 'stopping' || status === 'error') {
    chip = status;
  }
  let toggle: IdleView['toggle'] = 'start';
  if (status === 'running') toggle = 'stop';
  else if (status === 'starting' || status === 'stopping') toggle = status;
  return { busy: false, chip, toggle };
}
