import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { translate } from '../i18n/translate';
import { mockInstances } from '../lib/mock';
import type { DownloadProgress, Instance } from '../lib/types';
import { rowView } from './rowState';
import { ServiceRow } from './ServiceRow';

const MIB = 1024 * 1024;
const progress = (p: Partial<DownloadProgress>): DownloadProgress => ({
  engine: 'postgresql',
  version: '17.0',
  bytes_done: 0,
  bytes_total: 0,
  percent: 0,
  phase: 'downloading',
  message: '',
  ...p,
});

const P = {
  none: undefined,
  down40: progress({ bytes_done: 40 * MIB, bytes_total: 100 * MIB, percent: 40 }),
  down3: progress({ bytes_done: 3 * MIB, bytes_total: 100 * MIB, percent: 3 }),
  doneOnly: progress({ bytes_done: 5 * MIB }),
  verifying: progress({ phase: 'verifying', percent: 100 }),
  extracting: progress({ phase: 'extracting', message: 'entry 12 of 80', percent: 15 }),
  extractingBare: progress({ phase: 'extracting' }),
  initializing: progress({ phase: 'initializing', percent: 100 }),
};

type Expected =
  | { busy: false; chip: string; toggle: string }
  | { busy: true; detail: string; phase: string; percent: number | null; bar: number | 'pulse' };

// Status against progress record: what the row shows.
const TABLE: [status: string, p: keyof typeof P, expected: Expected][] = [
  ['running', 'none', { busy: false, chip: 'Running', toggle: 'stop' }],
  ['running', 'down40', { busy: false, chip: 'Running', toggle: 'stop' }],
  ['stopped', 'none', { busy: false, chip: 'Stopped', toggle: 'start' }],
  ['stopped', 'initializing', { busy: false, chip: 'Stopped', toggle: 'start' }],
  ['starting', 'none', { busy: false, chip: 'Starting', toggle: 'starting' }],
  ['stopping', 'none', { busy: false, chip: 'Stopping', toggle: 'stopping' }],
  ['error', 'none', { busy: false, chip: 'Error', toggle: 'start' }],
  ['mystery', 'none', { busy: false, chip: 'Stopped', toggle: 'start' }],
  ['downloading', 'none', { busy: true, detail: 'Downloading package…', phase: 'Downloading…', percent: null, bar: 'pulse' }],
  ['downloading', 'down40', { busy: true, detail: '40 MB / 100 MB', phase: 'Downloading…', percent: 40, bar: 40 }],
  ['downloading', 'down3', { busy: true, detail: '3 MB / 100 MB', phase: 'Downloading…', percent: 3, bar: 6 }],
  ['downloading', 'doneOnly', { busy: true, detail: '5 MB downloaded', phase: 'Downloading…', percent: null, bar: 6 }],
  ['downloading', 'verifying', { busy: true, detail: 'Verifying checksum…', phase: 'Verifying…', percent: 100, bar: 100 }],
  ['downloading', 'extracting', { busy: true, detail: 'entry 12 of 80', phase: 'Extracting…', percent: 15, bar: 'pulse' }],
  ['downloading', 'extractingBare', { busy: true, detail: 'Extracting files…', phase: 'Extracting…', percent: null, bar: 'pulse' }],
  // Initialisation has no measure of its own (its record says 100): work in progress, no percent.
  ['downloading', 'initializing', { busy: true, detail: 'Initializing database…', phase: 'Initializing…', percent: null, bar: 'pulse' }],
  // Set-up progress belongs to a row in set-up only: a failed set-up, or another
  // instance of the same engine version, shows its own status and its Start button.
  ['error', 'down40', { busy: false, chip: 'Error', toggle: 'start' }],
  ['error', 'initializing', { busy: false, chip: 'Error', toggle: 'start' }],
  ['starting', 'initializing', { busy: false, chip: 'Starting', toggle: 'starting' }],
];

const CHIP_TEXT: Record<string, string> = {
  running: 'Running',
  stopped: 'Stopped',
  starting: 'Starting',
  stopping: 'Stopping',
  error: 'Error',
};

function instance(status: string): Instance {
  return { ...mockInstances[0], id: 'row1', engine: 'postgresql', version: '17.0', status };
}

describe('row states', () => {
  it.each(TABLE)('status %s with progress %s', (status, p, expected) => {
    const view = rowView(status, P[p]);
    expect(view.busy).toBe(expected.busy);
    if (view.busy && expected.busy) {
      const detail = 'raw' in view.detail ? view.detail.raw : translate('en', view.detail.key, view.detail.params);
      expect(detail).toBe(expected.detail);
      expect(translate('en', view.phaseWord)).toBe(expected.phase);
      expect(view.percent).toBe(expected.percent);
      expect(view.bar).toBe(expected.bar);
    } else if (!view.busy && !expected.busy) {
      expect(CHIP_TEXT[view.chip]).toBe(expected.chip);
      expect(view.toggle).toBe(expected.toggle);
    }
  });

  it.each(TABLE)('ServiceRow draws status %s with progress %s', (status, p, expected) => {
    const onStart = vi.fn();
    const onStop = vi.fn();
    const { container } = render(
      <ServiceRow
        instance={instance(status)}
        downloadProgress={P[p]}
        onDelete={() => {}}
        onStart={onStart}
        onStop={onStop}
      />,
    );
    const row = container.querySelector('#service-row-row1')!;
    expect(row).not.toBeNull();
    if (expected.busy) {
      expect(screen.getByTestId('progress-detail').textContent).toBe(expected.detail);
      expect(screen.getByTestId('progress-phase').textContent).toBe(expected.phase);
      expect(screen.getByTestId('progress-bar').dataset.width).toBe(String(expected.bar));
      expect(row.textContent).toContain(expected.percent !== null ? `${expected.percent}%` : '');
      expect(screen.queryByTestId('status-chip')).toBeNull();
      expect(container.querySelector('#btn-toggle-row1')).toBeNull();
      expect(screen.getByLabelText('Cancel and remove instance').id).toBe('btn-delete-row1');
    } else {
      expect(screen.getByTestId('status-chip').textContent).toBe(expected.chip);
      const toggle = container.querySelector<HTMLButtonElement>('#btn-toggle-row1')!;
      // A transition keeps the toggle focusable: it is marked, not disabled.
      expect(toggle.getAttribute('aria-disabled') === 'true').toBe(
        expected.toggle === 'starting' || expected.toggle === 'stopping',
      );
      expect(toggle.disabled).toBe(false);
      // Pressed during a transition it does nothing; otherwise it asks for the one it names.
      fireEvent.click(toggle);
      const transition = expected.toggle === 'starting' || expected.toggle === 'stopping';
      expect([onStart.mock.calls.length, onStop.mock.calls.length]).toEqual(
        transition ? [0, 0] : expected.toggle === 'stop' ? [0, 1] : [1, 0],
      );
      expect(toggle.getAttribute('aria-label')).toBe(
        expected.toggle === 'stop' ? 'Stop instance' : 'Start instance',
      );
    }
  });
});

describe('ServiceRow', () => {
  it('start and stop call their handlers with the id', () => {
    const onStart = vi.fn();
    const onStop = vi.fn();
    const { rerender, container } = render(
      <ServiceRow instance={instance('stopped')} onStart={onStart} onStop={onStop} />,
    );
    fireEvent.click(container.querySelector('#btn-toggle-row1')!);
    rerender(<ServiceRow instance={instance('running')} onStart={onStart} onStop={onStop} />);
    fireEvent.click(container.querySelector('#btn-toggle-row1')!);
    expect(onStart).toHaveBeenCalledWith('row1');
    expect(onStop).toHaveBeenCalledWith('row1');
    expect(onStart).toHaveBeenCalledTimes(1);
  });

  it('leaves out buttons without a handler, except data folder and settings', () => {
    const { container } = render(<ServiceRow instance={instance('stopped')} />);
    expect(container.querySelector('#btn-connect-row1')).toBeNull();
    expect(container.querySelector('#btn-terminal-row1')).toBeNull();
    expect(container.querySelector('#btn-logs-row1')).toBeNull();
    expect(screen.queryByLabelText('Delete instance')).toBeNull();
    expect(screen.getByLabelText('Open data folder')).toBeTruthy();
    expect(container.querySelector('#btn-edit-row1')).not.toBeNull();
  });

  it('a right click opens the context menu handler and suppresses the browser menu', () => {
    const onContextMenu = vi.fn();
    const { container } = render(<ServiceRow instance={instance('stopped')} onContextMenu={onContextMenu} />);
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 50 });
    container.querySelector('#service-row-row1')!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(onContextMenu).toHaveBeenCalledTimes(1);
    expect(onContextMenu.mock.calls[0][1].id).toBe('row1');
  });

  it('copies the URI without reaching the row and shows "Copied URI" for 2 s', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const onRowClick = vi.fn();
    render(
      <div onClick={onRowClick}>
        <ServiceRow instance={instance('stopped')} />
      </div>,
    );
    const button = screen.getByLabelText('Copy connection URI: postgresql://postgres@127.0.0.1:5432/postgres');
    expect(button.title).toBe('Click to copy: postgresql://postgres@127.0.0.1:5432/postgres');
    const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
    fireEvent.click(button);
    await tick(0);
    expect(writeText).toHaveBeenCalledWith('postgresql://postgres@127.0.0.1:5432/postgres');
    expect(onRowClick).not.toHaveBeenCalled();
    expect(button.textContent).toBe('Copied URI');
    await tick(1999);
    expect(button.textContent).toBe('Copied URI');
    await tick(1);
    expect(button.textContent).toBe('Copy URI');
  });

  it('names, logs and errors from the backend are shown as text, never as markup', () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const { container } = render(<ServiceRow instance={{ ...instance('stopped'), name: evil }} />);
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toContain(evil);
  });
});
