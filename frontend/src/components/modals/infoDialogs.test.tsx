import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { mockInstances } from '../../lib/mock';
import type { Instance } from '../../lib/types';
import { installFakeBridge } from '../../test/fakeBridge';
import { ConnectionModal } from './ConnectionModal';
import { DeleteConfirmModal } from './DeleteConfirmModal';
import { LOGS_REFRESH_MS, LogsModal } from './LogsModal';

const pg = (): Instance => ({ ...mockInstances[0] });
const redis = (): Instance => ({ ...mockInstances[1] });

describe('ConnectionModal', () => {
  it('an empty user shows "(none)", no user copy button and a URI without a user', async () => {
    installFakeBridge({
      answers: {
        ConnectionDetails: { host: '127.0.0.1', port: 6380, user: '', password: '', database: '0', uri: '' },
      },
    });
    render(<ConnectionModal instance={redis()} onClose={() => {}} />);
    await waitFor(() => expect(screen.getByTestId('connection-uri').textContent).toBe('redis://127.0.0.1:6380/0'));
    const params = screen.getByTestId('connection-parameters');
    expect(params.textContent).toContain('(none)');
    expect(params.textContent).toContain('(trust / empty)');
    expect(params.querySelector('[data-copy="user"]')).toBeNull();
    expect([...params.querySelectorAll('[data-copy]')].map((b) => b.getAttribute('data-copy'))).toEqual([
      'host',
      'port',
      'database',
    ]);
    expect(screen.getByTestId('connection-snippet').textContent).toBe('redis-cli -h 127.0.0.1 -p 6380');
  });

  it('shows the local values when the backend fails, and says so in the console', async () => {
    const fake = installFakeBridge();
    fake.methods.ConnectionDetails.mockRejectedValue(new Error('no manager'));
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<ConnectionModal instance={pg()} onClose={() => {}} />);
    await waitFor(() => expect(log).toHaveBeenCalledWith('Failed to get connection details:', expect.any(Error)));
    expect(screen.getByTestId('connection-uri').textContent).toBe('postgresql://postgres@127.0.0.1:5432/postgres');
    expect(screen.getByTestId('param-status').textContent).toBe('Running');
  });

  it("drops an answer for an instance that is no longer shown", async () => {
    const fake = installFakeBridge();
    let answerFirst!: (v: unknown) => void;
    fake.methods.ConnectionDetails.mockImplementationOnce(() => new Promise((r) => (answerFirst = r)));
    fake.methods.ConnectionDetails.mockImplementationOnce(async () => ({
      host: '127.0.0.1',
      port: 6379,
      user: '',
      password: '',
      database: '0',
      uri: 'redis://127.0.0.1:6379',
    }));
    const { rerender } = render(<ConnectionModal instance={pg()} onClose={() => {}} />);
    rerender(<ConnectionModal instance={redis()} onClose={() => {}} />);
    await waitFor(() => expect(screen.getByTestId('connection-uri').textContent).toBe('redis://127.0.0.1:6379'));
    await act(async () =>
      answerFirst({ host: 'h', port: 1, user: 'u', password: '', database: 'd', uri: 'postgresql://stale' }),
    );
    expect(screen.getByTestId('connection-uri').textContent).toBe('redis://127.0.0.1:6379');
  });

  it('switches the snippet with the tab; an unknown status is shown as sent', () => {
    installFakeBridge();
    render(<ConnectionModal instance={{ ...pg(), status: 'paused' }} onClose={() => {}} />);
    expect(screen.getByTestId('param-status').textContent).toBe('paused');
    fireEvent.click(screen.getByRole('tab', { name: 'python' }));
    expect(screen.getByTestId('connection-snippet').textContent).toContain('import psycopg2');
    expect(screen.getByRole('tab', { name: 'python' }).getAttribute('aria-selected')).toBe('true');
  });

  it('Done, Escape and the backdrop close it; a click inside does not', () => {
    installFakeBridge();
    const onClose = vi.fn();
    render(<ConnectionModal instance={pg()} onClose={onClose} />);
    fireEvent.mouseDown(screen.getByTestId('connection-modal'));
    fireEvent.click(screen.getByTestId('connection-modal'));
    // A press inside that is released over the backdrop (selecting text) is no click on it.
    fireEvent.mouseDown(screen.getByTestId('connection-modal'));
    fireEvent.click(screen.getByTestId('connection-modal-backdrop'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    const backdrop = screen.getByTestId('connection-modal-backdrop');
    fireEvent.mouseDown(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});

describe('LogsModal', () => {
  it('reads the tail at once and every 3 s until it is closed', async () => {
    vi.useFakeTimers();
    const fake = installFakeBridge();
    let n = 0;
    fake.methods.GetLogs.mockImplementation(async () => `read ${++n}`);
    const { rerender } = render(<LogsModal instance={pg()} onClose={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByTestId('logs-body').textContent).toBe('read 1');
    expect(fake.methods.GetLogs.mock.calls[0]).toEqual(['inst-pg-01', 200]);
    await act(() => vi.advanceTimersByTimeAsync(LOGS_REFRESH_MS));
    expect(screen.getByTestId('logs-body').textContent).toBe('read 2');
    rerender(<LogsModal instance={null} onClose={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(LOGS_REFRESH_MS * 3));
    expect(fake.methods.GetLogs).toHaveBeenCalledTimes(2);
  });

  it('an empty answer and a failure have their own texts', async () => {
    const fake = installFakeBridge({ answers: { GetLogs: '' } });
    render(<LogsModal instance={redis()} onClose={() => {}} />);
    await waitFor(() => expect(screen.getByTestId('logs-body').textContent).toBe('No logs recorded yet.'));
    expect(screen.getByTestId('logs-pid').textContent).toBe('inactive');
    fake.methods.GetLogs.mockRejectedValueOnce(new Error('read log: EACCES'));
    fireEvent.click(screen.getByTestId('logs-refresh'));
    await waitFor(() =>
      expect(screen.getByTestId('logs-body').textContent).toBe('Error reading logs: read log: EACCES'),
    );
  });

  it('another instance starts from "Loading logs…", never the previous text', async () => {
    const fake = installFakeBridge({ answers: { GetLogs: 'pg lines' } });
    const { rerender } = render(<LogsModal instance={pg()} onClose={() => {}} />);
    await waitFor(() => expect(screen.getByTestId('logs-body').textContent).toBe('pg lines'));
    fake.methods.GetLogs.mockImplementation(() => new Promise(() => {}));
    rerender(<LogsModal instance={redis()} onClose={() => {}} />);
    expect(screen.getByTestId('logs-body').textContent).toBe('Loading logs…');
    expect(screen.getByText(redis().log_dir)).toBeTruthy();
  });
});

describe('DeleteConfirmModal', () => {
  it('has no running warning for a stopped instance', () => {
    render(<DeleteConfirmModal instance={redis()} isOpen onClose={() => {}} onConfirm={async () => {}} />);
    expect(screen.getByTestId('delete-message').textContent).toBe('Delete redis-cache on port 6379?');
    expect(screen.queryByTestId('delete-running-warning')).toBeNull();
    expect(screen.getByText(redis().data_dir)).toBeTruthy();
  });

  it('ignores presses while deleting, keeping the focus, and closes afterwards', async () => {
    let finish!: () => void;
    const onConfirm = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const onClose = vi.fn();
    render(<DeleteConfirmModal instance={pg()} isOpen onClose={onClose} onConfirm={onConfirm} />);
    expect(screen.getByTestId('delete-running-warning')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(onConfirm).toHaveBeenCalledWith('inst-pg-01');
    const confirm = document.getElementById('btn-confirm-delete-instance') as HTMLButtonElement;
    expect(confirm.textContent).toBe('Deleting…');
    // Marked, not disabled: a disabled button would drop the focus it has.
    expect(confirm.getAttribute('aria-disabled')).toBe('true');
    expect(confirm.disabled).toBe(false);
    fireEvent.click(confirm);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    // Cancel too stays in the Tab order, and ignores presses while the delete runs.
    const cancel = screen.getByRole('button', { name: 'Cancel' });
    expect(cancel.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(cancel);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => finish());
    expect(onClose).toHaveBeenCalled();
  });

  it('stays open when the deletion fails', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const onClose = vi.fn();
    const failure = new Error('busy');
    render(
      <DeleteConfirmModal instance={pg()} isOpen onClose={onClose} onConfirm={() => Promise.reject(failure)} />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(log).toHaveBeenCalledWith('Delete instance failed:', failure));
    expect(onClose).not.toHaveBeenCalled();
    expect(document.getElementById('btn-confirm-delete-instance')!.getAttribute('aria-disabled')).toBeNull();
  });

  it('draws nothing while closed', () => {
    const { container } = render(
      <DeleteConfirmModal instance={pg()} isOpen={false} onClose={() => {}} onConfirm={async () => {}} />,
    );
    expect(container.innerHTML).toBe('');
  });
});
