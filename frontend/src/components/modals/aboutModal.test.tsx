import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ReleaseInfo, UpdateProgress } from '../../lib/types';
import { installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { AboutModal } from './AboutModal';

function release(overrides: Partial<ReleaseInfo> = {}): ReleaseInfo {
  return {
    has_update: true,
    mandatory: false,
    current_version: '1.0.0',
    latest_version: '1.4.0',
    release_url: 'https://velmora.dev/releases/1.4.0',
    release_name: 'Velmora 1.4.0',
    release_notes: 'Faster starts.',
    published_at: '2025-05-30T12:00:00Z',
    ...overrides,
  };
}

const IDLE: UpdateProgress = { phase: 'idle', downloaded: 0, total: 0, percent: 0 };

function backend(answers: Record<string, unknown> = {}): FakeBridge {
  return installFakeBridge({
    answers: { GetAppVersion: '1.0.0', GetUpdateProgress: IDLE, CheckForUpdates: release(), ...answers },
  });
}

const area = () => screen.getByTestId('update-area');
const button = (name: string) => screen.queryByRole('button', { name });

describe('AboutModal', () => {
  it('checks on opening and shows the version and the update', async () => {
    const fake = backend();
    render(<AboutModal isOpen onClose={() => {}} initialReleaseInfo={null} />);
    expect(area().getAttribute('data-check')).toBe('checking');
    expect(area().textContent).toBe('Checking for updates…');
    await waitFor(() => expect(area().getAttribute('data-check')).toBe('available'));
    expect(screen.getByTestId('about-version').textContent).toBe('Version 1.0.0');
    expect(screen.getByTestId('update-available').textContent).toBe('New version available: v1.4.0');
    expect(screen.getByTestId('release-notes').textContent).toBe('“Faster starts.”');
    expect(button('Download and install')).toBeTruthy();
    expect(button('Skip this version')).toBeTruthy();
    expect(fake.methods.CheckForUpdates).toHaveBeenCalledTimes(1);
    // Step 3 on opening, and again after the check.
    expect(fake.methods.GetUpdateProgress).toHaveBeenCalledTimes(2);
  });

  it('takes the start-up check answer without checking again', async () => {
    const fake = backend();
    render(<AboutModal isOpen onClose={() => {}} initialReleaseInfo={release({ has_update: false })} />);
    await waitFor(() => expect(area().textContent).toBe("You're on the latest version"));
    expect(fake.methods.CheckForUpdates).not.toHaveBeenCalled();
  });

  it('shows a download already running at once', async () => {
    backend({ GetUpdateProgress: { phase: 'downloading', downloaded: 700_000, total: 70_000_000, percent: 1 } });
    render(<AboutModal isOpen onClose={() => {}} initialReleaseInfo={release()} />);
    await waitFor(() => expect(screen.getByTestId('update-figures').textContent).toBe('1% (0.7/66.8 MB)'));
    expect(area().textContent).toContain('Downloading update…');
    expect(screen.getByTestId('update-bar').style.width).toBe('3%');
  });

  it('an error record while available brings the buttons back with its text; it stays for "ready"', async () => {
    const fake = backend();
    render(<AboutModal isOpen onClose={() => {}} initialReleaseInfo={release()} />);
    await waitFor(() => expect(button('Download and install')).toBeTruthy());
    fireEvent.click(button('Download and install')!);
    expect(fake.methods.DownloadUpdate).toHaveBeenCalled();
    act(() => fake.emit('update:progress', { phase: 'downloading', downloaded: 1, total: 2, percent: 50 }));
    expect(screen.getByTestId('update-progress').getAttribute('data-phase')).toBe('downloading');
    act(() => fake.emit('update:progress', { phase: 'error', downloaded: 0, total: 0, percent: 0, error: 'disk full' }));
    expect(button('Download and install')).toBeTruthy();
    expect(screen.getByTestId('update-error').textContent).toBe('disk full');
    act(() => fake.emit('update:progress', { phase: 'verifying', downloaded: 2, total: 2, percent: 100 }));
    expect(area().textContent).toContain('Verifying checksum…');
    act(() => fake.emit('update:progress', { phase: 'ready', downloaded: 2, total: 2, percent: 100 }));
    expect(screen.getByTestId('update-error').textContent).toBe('disk full');
    expect(button('Restart & install')).toBeTruthy();
  });

  it('a failed install returns to "ready" with its error; success keeps installing', async () => {
    const fake = backend({ GetUpdateProgress: { phase: 'ready', downloaded: 2, total: 2, percent: 100 } });
    fake.methods.InstallUpdate.mockRejectedValueOnce(new Error('no package'));
    render(<AboutModal isOpen onClose={() => {}} initialReleaseInfo={release()} />);
    await waitFor(() => expect(button('Restart & install')).toBeTruthy());
    fireEvent.click(button('Restart & install')!);
    await waitFor(() => expect(screen.getByTestId('update-error').textContent).toBe('no package'));
    expect(screen.getByTestId('update-progress').getAttribute('data-phase')).toBe('ready');

    fireEvent.click(button('Restart & install')!);
    expect(screen.queryByTestId('update-error')).toBeNull();
    const installing = screen.getByRole('button', { name: /Stopping databases and restarting…/ }) as HTMLButtonElement;
    expect(installing.disabled).toBe(true);
    await waitFor(() => expect(fake.methods.InstallUpdate).toHaveBeenCalledTimes(2));
    expect(screen.getByTestId('update-progress').getAttribute('data-phase')).toBe('installing');
  });

  it('a failed check offers Retry; Retry is ignored while a check runs', async () => {
    const fake = backend();
    fake.methods.CheckForUpdates.mockRejectedValueOnce({});
    render(<AboutModal isOpen onClose={() => {}} initialReleaseInfo={null} />);
    await waitFor(() => expect(screen.getByTestId('update-error').textContent).toBe('Could not check for updates'));
    let answer!: (v: unknown) => void;
    fake.methods.CheckForUpdates.mockImplementationOnce(() => new Promise((r) => (answer = r)));
    fireEvent.click(button('Retry')!);
    expect(area().getAttribute('data-check')).toBe('checking');
    const checkButton = screen.getByRole('button', { name: /Checking for updates…/ }) as HTMLButtonElement;
    // Marked, not disabled (it keeps the focus); a press meanwhile asks nothing more.
    expect(checkButton.getAttribute('aria-disabled')).toBe('true');
    fireEvent.click(checkButton);
    await act(async () => answer(release({ has_update: false })));
    expect(area().textContent).toBe("You're on the latest version");
    expect(fake.methods.CheckForUpdates).toHaveBeenCalledTimes(2);
  });

  it('Skip stores the version and closes; View in browser opens the release page', async () => {
    const fake = backend();
    const onClose = vi.fn();
    render(<AboutModal isOpen onClose={onClose} initialReleaseInfo={release()} />);
    await waitFor(() => expect(button('View in browser')).toBeTruthy());
    fireEvent.click(button('View in browser')!);
    expect(fake.methods.OpenURL).toHaveBeenCalledWith('https://velmora.dev/releases/1.4.0');
    fireEvent.click(button('Skip this version')!);
    expect(window.localStorage.getItem('velmora-skipped-update')).toBe('1.4.0');
    expect(onClose).toHaveBeenCalled();
  });

  it('a mandatory release has no close, ignores Escape and the backdrop, and offers Quit', async () => {
    const fake = backend();
    const onClose = vi.fn();
    render(<AboutModal isOpen onClose={onClose} initialReleaseInfo={release({ mandatory: true, latest_version: '2.0.0' })} />);
    expect(button('Close')).toBeNull();
    await waitFor(() => expect(screen.getByTestId('update-mandatory')).toBeTruthy());
    expect(screen.getByTestId('update-mandatory').textContent).toBe(
      'Critical Update Required (v2.0.0)This update is required to ensure compatibility and stability. Velmora must be updated to continue.',
    );
    fireEvent.keyDown(window, { key: 'Escape' });
    const backdrop = screen.getByTestId('about-modal-backdrop');
    fireEvent.mouseDown(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).not.toHaveBeenCalled();
    expect(button('Skip this version')).toBeNull();
    fireEvent.click(button('Quit Velmora')!);
    expect(fake.methods.ConfirmAndQuit).toHaveBeenCalled();
  });

  it('an ordinary release closes with the button, Escape and the backdrop', async () => {
    backend();
    const onClose = vi.fn();
    render(<AboutModal isOpen onClose={onClose} initialReleaseInfo={release()} />);
    fireEvent.click(button('Close')!);
    fireEvent.keyDown(window, { key: 'Escape' });
    const backdrop = screen.getByTestId('about-modal-backdrop');
    fireEvent.mouseDown(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it('closing forgets the state and ends the subscription; reopening checks again', async () => {
    const fake = backend();
    const { rerender } = render(<AboutModal isOpen onClose={() => {}} initialReleaseInfo={null} />);
    await waitFor(() => expect(area().getAttribute('data-check')).toBe('available'));
    expect(fake.listeners.get('update:progress')).toHaveLength(1);
    rerender(<AboutModal isOpen={false} onClose={() => {}} initialReleaseInfo={null} />);
    expect(screen.queryByTestId('about-modal')).toBeNull();
    expect(fake.off).toHaveBeenCalledWith('update:progress');
    expect(fake.listeners.get('update:progress')).toBeUndefined();
    fake.methods.CheckForUpdates.mockImplementation(() => new Promise(() => {}));
    rerender(<AboutModal isOpen onClose={() => {}} initialReleaseInfo={null} />);
    expect(area().getAttribute('data-check')).toBe('checking');
    expect(fake.methods.CheckForUpdates).toHaveBeenCalledTimes(2);
  });
});
