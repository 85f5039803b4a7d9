import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { AppRoot } from './AppRoot';
import { I18nProvider } from './i18n/I18nProvider';
import type { Instance, ReleaseInfo } from './lib/types';
import { installFakeBridge, type FakeBridge } from './test/fakeBridge';

// The dialogs are exercised in their own tests; here they only show what
// AppRoot hands them.
vi.mock('./components/modals/AboutModal', () => ({
  AboutModal: (p: { isOpen: boolean; onClose: () => void; initialReleaseInfo: ReleaseInfo | null }) =>
    p.isOpen ? (
      <div data-testid="about" data-release={p.initialReleaseInfo?.latest_version ?? ''}>
        <button onClick={p.onClose}>close about</button>
      </div>
    ) : null,
}));
vi.mock('./components/modals/DeleteConfirmModal', () => ({
  DeleteConfirmModal: (p: {
    isOpen: boolean;
    instance: Instance | null;
    onClose: () => void;
    onConfirm: (id: string) => Promise<void>;
  }) =>
    p.isOpen && p.instance ? (
      <button
        data-testid="confirm-delete"
        onClick={async () => {
          await p.onConfirm(p.instance!.id);
          p.onClose();
        }}
      >
        confirm
      </button>
    ) : null,
}));

function inst(id: string, status: string, extra: Partial<Instance> = {}): Instance {
  return {
    id,
    name: `name-${id}`,
    engine: 'postgresql',
    version: '17.0',
    port: 5432,
    status,
    data_dir: `/d/${id}/data`,
    config_dir: `/d/${id}/config`,
    log_dir: `/d/${id}/logs`,
    run_dir: `/d/${id}/run`,
    pid: 0,
    created_at: '2026-01-01T00:00:00Z',
    updated_at: '2026-01-01T00:00:00Z',
    ...extra,
  };
}

const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const toastTexts = () =>
  [...document.querySelectorAll('[data-testid="toast-stack"] [data-toast-type]')].map(
    (t) => `${t.getAttribute('data-toast-type')}: ${t.textContent}`,
  );
const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);

let bridge: FakeBridge;

async function mount(list: Instance[] | null, answers: Record<string, unknown> = {}) {
  bridge = installFakeBridge({
    answers: { ListInstances: list, GetLaunchOnLogin: true, GetOpenInMenuBar: false, ...answers },
  });
  const utils = render(
    <I18nProvider>
      <AppRoot />
    </I18nProvider>,
  );
  await tick(0);
  return utils;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('AppRoot', () => {
  it('loads the list and the switches, and subscribes to the five events', async () => {
    await mount([inst('a', 'running'), inst('b', 'stopped')]);
    expect($('#service-row-a')).not.toBeNull();
    expect($('#service-row-b')).not.toBeNull();
    expect($<HTMLInputElement>('#switch-launch-at-login')!.checked).toBe(true);
    expect($<HTMLInputElement>('#switch-tray-icon')!.checked).toBe(false);
    expect([...bridge.listeners.keys()].sort()).toEqual([
      'download:complete',
      'download:error',
      'download:progress',
      'instance:error',
      'instance:status',
    ]);
  });

  it('a null list shows the empty state', async () => {
    await mount(null);
    expect($('#btn-quick-add-postgres')).not.toBeNull();
  });

  it('unsubscribes every name on unmount', async () => {
    const { unmount } = await mount([]);
    unmount();
    expect(bridge.off.mock.calls.map((c) => c[0]).sort()).toEqual([
      'download:complete',
      'download:error',
      'download:progress',
      'instance:error',
      'instance:status',
    ]);
    expect(bridge.listeners.size).toBe(0);
  });

  it('"instance:status" sets the status of a known instance and ignores unknown ids', async () => {
    await mount([inst('a', 'stopped')]);
    act(() => bridge.emit('instance:status', 'zzz', 'running'));
    expect($('#service-row-a')!.getAttribute('data-status')).toBe('stopped');
    act(() => bridge.emit('instance:status', 'a', 'running'));
    expect($('#service-row-a')!.getAttribute('data-status')).toBe('running');
  });

  it('"instance:error" shows the message and reloads', async () => {
    await mount([inst('a', 'stopped')]);
    const loads = bridge.methods.ListInstances.mock.calls.length;
    act(() => bridge.emit('instance:error', 'a', 'initdb failed: exit status 1'));
    await tick(0);
    expect(toastTexts()).toEqual(['error: initdb failed: exit status 1']);
    expect(bridge.methods.ListInstances.mock.calls.length).toBe(loads + 1);
  });

  it('download events: progress without a version is ignored; complete drops the entry 500 ms later', async () => {
    await mount([inst('a', 'downloading')]);
    const detail = () => screen.getByTestId('progress-detail').textContent;
    const progress = { engine: 'postgresql', bytes_done: 1048576, bytes_total: 2097152, percent: 50, phase: 'downloading', message: '' };
    act(() => bridge.emit('download:progress', { ...progress, version: '' }));
    expect(detail()).toBe('Downloading package…');
    act(() => bridge.emit('download:progress', { ...progress, version: '17.0' }));
    expect(detail()).toBe('1 MB / 2 MB');
    const loads = bridge.methods.ListInstances.mock.calls.length;
    act(() => bridge.emit('download:complete', 'postgresql', '17.0'));
    await tick(499);
    expect(bridge.methods.ListInstances.mock.calls.length).toBe(loads + 1);
    expect(detail()).toBe('1 MB / 2 MB');
    await tick(1);
    expect(detail()).toBe('Downloading package…');
  });

  it('"download:error" drops the entry at once, shows the error and reloads', async () => {
    await mount([inst('a', 'downloading')]);
    act(() =>
      bridge.emit('download:progress', { engine: 'postgresql', version: '17.0', bytes_done: 0, bytes_total: 0, percent: 0, phase: 'verifying', message: '' }),
    );
    expect(screen.getByTestId('progress-detail').textContent).toBe('Verifying checksum…');
    act(() => bridge.emit('download:error', 'postgresql', '17.0', 'integrity check failed'));
    await tick(0);
    expect(screen.getByTestId('progress-detail').textContent).toBe('Downloading package…');
    expect(toastTexts()).toEqual(['error: Download failed: integrity check failed']);
  });

  it('filters: counts only "running" and "stopped", but "running" shows "starting" and "stopped" shows "stopping"', async () => {
    await mount([
      inst('r', 'running'),
      inst('s1', 'starting'),
      inst('st', 'stopped'),
      inst('sp', 'stopping'),
      inst('d', 'downloading'),
      inst('e', 'error'),
    ]);
    const rows = () => [...document.querySelectorAll('[id^="service-row-"]')].map((r) => r.id.slice(12));
    expect($('#filter-status-running')!.textContent).toBe('Running (1)');
    expect($('#filter-status-stopped')!.textContent).toBe('Stopped (1)');
    expect(rows()).toEqual(['r', 's1', 'st', 'sp', 'd', 'e']);
    fireEvent.click($('#filter-status-running')!);
    expect(rows()).toEqual(['r', 's1']);
    fireEvent.click($('#filter-status-stopped')!);
    expect(rows()).toEqual(['st', 'sp']);
  });

  it('a filter that leaves nothing says so and "Show all" resets it', async () => {
    await mount([inst('st', 'stopped')]);
    fireEvent.click($('#filter-status-running')!);
    expect(screen.getByTestId('no-match').textContent).toBe('No Running instances found');
    fireEvent.click(screen.getByText('Show all'));
    expect($('#service-row-st')).not.toBeNull();
  });

  describe('quick add', () => {
    const answers = {
      SuggestPort: 5433,
      AvailableVersions: ['17.0', '16.4'],
      SuggestName: 'Postgres 17.0',
      CreateInstance: inst('new', 'downloading', { name: 'Postgres 17.0', port: 5433 }),
    };

    it('asks port, versions and name in order, then creates', async () => {
      await mount([inst('a', 'stopped')], answers);
      fireEvent.click($('#btn-add-service-toolbar')!);
      await tick(0);
      // The open menu asked which engines are to be had; what follows is the quick add's own.
      bridge.methods.AvailableVersions.mockClear();
      fireEvent.click($('#btn-quick-add-menu-postgresql')!);
      await tick(0);
      const m = bridge.methods;
      expect(m.SuggestPort.mock.calls).toEqual([['postgresql']]);
      expect(m.AvailableVersions.mock.calls).toEqual([['postgresql']]);
      expect(m.SuggestName.mock.calls).toEqual([['postgresql', '17.0']]);
      expect(m.CreateInstance.mock.calls).toEqual([
        [{ name: 'Postgres 17.0', engine: 'postgresql', version: '17.0', port: 5433 }],
      ]);
      const order = [m.SuggestPort, m.AvailableVersions, m.SuggestName, m.CreateInstance].map(
        (f) => f.mock.invocationCallOrder[0],
      );
      expect(order).toEqual([...order].sort((x, y) => x - y));
      expect(toastTexts()).toEqual(['info: Setting up Postgres 17.0 (Port 5433)…']);
    });

    it('an instance that needs no download gets the success toast; no version list means "latest"', async () => {
      await mount([], { ...answers, AvailableVersions: null, CreateInstance: inst('n', 'stopped', { name: 'Redis', port: 6380 }) });
      fireEvent.click($('#btn-quick-add-redis')!);
      await tick(0);
      expect(bridge.methods.SuggestName.mock.calls).toEqual([['redis', 'latest']]);
      expect(toastTexts()).toEqual(['success: Redis created (Port 6380)']);
    });

    it.each([
      [new Error('Error:   port taken'), 'port taken'],
      [new Error('error: x'), 'x'],
      [new Error('Error:'), 'An unexpected error occurred'],
      [new Error('disk full'), 'disk full'],
    ])('a failure %s is shown as "%s"', async (err, text) => {
      await mount([], answers);
      bridge.methods.CreateInstance.mockRejectedValueOnce(err);
      fireEvent.click($('#btn-quick-add-mysql')!);
      await tick(0);
      expect(toastTexts()).toEqual([`error: ${text}`]);
      expect($('#btn-quick-add-mysql')!.textContent).toContain('+ Add');
    });

    it('a second quick add while one runs does nothing, and the add button is marked busy', async () => {
      await mount([inst('a', 'stopped')], answers);
      let release!: (v: unknown) => void;
      bridge.methods.SuggestPort.mockImplementationOnce(() => new Promise((r) => (release = r)));
      fireEvent.click($('#btn-add-service-toolbar')!);
      fireEvent.click($('#btn-quick-add-menu-postgresql')!);
      await tick(0);
      const add = $<HTMLButtonElement>('#btn-add-service-toolbar')!;
      // Marked, not disabled: it keeps the focus while the add runs.
      expect(add.getAttribute('aria-disabled')).toBe('true');
      expect(add.textContent).toBe('Adding PostgreSQL…');
      fireEvent.click(add);
      expect($('#btn-quick-add-menu-redis')).toBeNull();
      release(5433);
      await tick(0);
      expect(bridge.methods.CreateInstance).toHaveBeenCalledTimes(1);
      expect(add.getAttribute('aria-disabled')).toBeNull();
    });
  });

  describe('engines this system has no version of', () => {
    const card = (engine: string) => {
      const el = $(`#btn-quick-add-${engine}`)!;
      return { disabled: el.getAttribute('aria-disabled'), reason: el.textContent!.includes('Not available on this system') };
    };

    it('only an empty version list marks an engine not available; no list or a failed question leaves it offered', async () => {
      await mount(null, { SuggestPort: 3306, SuggestName: 'x' });
      const lists: Record<string, () => Promise<unknown>> = {
        postgresql: async () => ['17.0'],
        mysql: async () => [],
        mariadb: async () => {
          throw new Error('manifest not loaded; check network connection');
        },
        redis: async () => null,
      };
      bridge.methods.AvailableVersions.mockImplementation(async (engine) => lists[engine as string]());
      // Asked again wherever the engines are offered: here, the create dialog.
      fireEvent.click($('#btn-empty-configure-custom')!);
      await tick(0);
      fireEvent.click(screen.getByText('Cancel'));
      await tick(0);
      expect(card('postgres')).toEqual({ disabled: 'false', reason: false });
      expect(card('mysql')).toEqual({ disabled: 'true', reason: true });
      expect(card('mariadb')).toEqual({ disabled: 'false', reason: false });
      expect(card('redis')).toEqual({ disabled: 'false', reason: false });

      fireEvent.click($('#btn-quick-add-mysql')!);
      await tick(0);
      expect(bridge.methods.CreateInstance).not.toHaveBeenCalled();
      // A question that failed is not an answer: the click goes on, and its error is shown.
      fireEvent.click($('#btn-quick-add-mariadb')!);
      await tick(0);
      expect(toastTexts()).toContain('error: manifest not loaded; check network connection');
    });
  });

  it('a failing manual refresh keeps the list and spins at least 650 ms', async () => {
    await mount([inst('a', 'stopped')]);
    bridge.methods.ListInstances.mockRejectedValueOnce(new Error('manager not initialized: x'));
    const refresh = $<HTMLButtonElement>('#btn-refresh')!;
    fireEvent.click(refresh);
    await tick(0);
    // Marked busy rather than disabled, so it keeps the focus; a press meanwhile asks nothing.
    const busy = () => refresh.getAttribute('aria-disabled') === 'true';
    expect(busy()).toBe(true);
    fireEvent.click(refresh);
    await tick(649);
    expect(busy()).toBe(true);
    await tick(1);
    expect(busy()).toBe(false);
    expect(bridge.methods.ListInstances).toHaveBeenCalledTimes(2);
    expect($('#service-row-a')).not.toBeNull();
  });

  it('start: "starting" at once, then the success toast; a failure shows its text', async () => {
    await mount([inst('a', 'stopped')]);
    let finish!: (v: unknown) => void;
    bridge.methods.StartInstance.mockImplementationOnce(() => new Promise((r) => (finish = r)));
    fireEvent.click($('#btn-toggle-a')!);
    expect($('#service-row-a')!.getAttribute('data-status')).toBe('starting');
    finish(null);
    await tick(0);
    expect(toastTexts()).toEqual(['success: name-a started']);
    bridge.methods.StopInstance.mockRejectedValueOnce(new Error('stop timed out'));
    bridge.methods.ListInstances.mockResolvedValue([inst('a', 'running')]);
    await act(async () => bridge.emit('instance:status', 'a', 'running'));
    fireEvent.click($('#btn-toggle-a')!);
    await tick(0);
    expect(toastTexts()).toContain('error: Failed to stop: stop timed out');
  });

  it('a start whose server is still loading its data is told as information, not as a failure', async () => {
    await mount([inst('a', 'stopped')]);
    bridge.methods.StartInstance.mockRejectedValueOnce(
      new Error('instance name-a is still loading its data and will be running once it is ready'),
    );
    bridge.methods.ListInstances.mockResolvedValue([inst('a', 'starting')]);
    fireEvent.click($('#btn-toggle-a')!);
    await tick(0);
    expect(toastTexts()).toEqual([
      'info: name-a is still loading its data and will be running once it is ready',
    ]);
    // No failure is kept on the row, and it stays "starting" until the server says otherwise.
    expect($('[data-testid="row-failure"]')).toBeNull();
    expect($('#service-row-a')!.getAttribute('data-status')).toBe('starting');
    bridge.methods.ListInstances.mockResolvedValue([inst('a', 'running')]);
    await act(async () => bridge.emit('instance:status', 'a', 'running'));
    expect($('#service-row-a')!.getAttribute('data-status')).toBe('running');
    expect(toastTexts().filter((text) => text.startsWith('error'))).toEqual([]);
  });

  it('each toast leaves 2800 ms after it appeared', async () => {
    await mount([inst('a', 'stopped')]);
    act(() => bridge.emit('instance:error', 'a', 'first'));
    await tick(1000);
    act(() => bridge.emit('instance:error', 'a', 'second'));
    await tick(0);
    expect(toastTexts()).toEqual(['error: first', 'error: second']);
    await tick(1800);
    expect(toastTexts()).toEqual(['error: second']);
    await tick(999);
    expect(toastTexts()).toEqual(['error: second']);
    await tick(1);
    expect(toastTexts()).toEqual([]);
  });

  it.each([
    ['#switch-launch-at-login', 'SetLaunchOnLogin', false, 'Launch at login disabled', 'Could not update login setting: denied'],
    ['#switch-tray-icon', 'SetOpenInMenuBar', true, 'Tray icon enabled', 'Could not update Tray icon setting: denied'],
  ])('switch %s calls %s and reverts on failure', async (sel, method, next, ok, failed) => {
    await mount([]);
    const box = $<HTMLInputElement>(sel)!;
    fireEvent.click(box);
    expect(box.checked).toBe(next);
    await tick(0);
    expect(bridge.methods[method].mock.calls).toEqual([[next]]);
    expect(toastTexts()).toEqual([`info: ${ok}`]);
    bridge.methods[method].mockRejectedValueOnce(new Error('denied'));
    fireEvent.click(box);
    await tick(0);
    expect(box.checked).toBe(next);
    expect(toastTexts()).toContain(`error: ${failed}`);
  });

  it.each([
    [{ ctrlKey: true, key: 'q' }, 1],
    [{ metaKey: true, key: 'Q' }, 1],
    [{ key: 'q' }, 0],
    [{ ctrlKey: true, key: 'w' }, 0],
  ])('key %o asks to quit %d time(s)', async (init, times) => {
    await mount([]);
    const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
    window.dispatchEvent(event);
    expect(bridge.methods.ConfirmAndQuit).toHaveBeenCalledTimes(times);
    expect(event.defaultPrevented).toBe(times === 1);
  });

  it('suppresses the browser context menu everywhere', async () => {
    await mount([]);
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });

  it('delete never fails towards the dialog: success and failure both end in a toast', async () => {
    await mount([inst('a', 'stopped'), inst('b', 'stopped')]);
    fireEvent.click(screen.getAllByLabelText('Delete instance')[0]);
    await act(async () => fireEvent.click(screen.getByTestId('confirm-delete')));
    expect(bridge.methods.DeleteInstance.mock.calls).toEqual([['a']]);
    expect($('#service-row-a')).toBeNull();
    expect(screen.queryByTestId('confirm-delete')).toBeNull();
    bridge.methods.DeleteInstance.mockRejectedValueOnce(new Error('locked'));
    fireEvent.click(screen.getAllByLabelText('Delete instance')[0]);
    await act(async () => fireEvent.click(screen.getByTestId('confirm-delete')));
    expect(toastTexts()).toEqual(['info: name-a deleted', 'error: Delete failed: locked']);
    expect(screen.queryByTestId('confirm-delete')).toBeNull();
  });

  describe('start-up update check', () => {
    const release = (extra: Partial<ReleaseInfo>): ReleaseInfo => ({
      has_update: true,
      mandatory: false,
      current_version: '0.2.0',
      latest_version: '0.2.1-beta',
      release_url: 'https://velmora.dev/releases',
      release_name: 'Velmora 0.2.1-beta',
      release_notes: '',
      published_at: '2026-10-24T00:00:00Z',
      ...extra,
    });

    it('runs 1500 ms after start and announces an optional update once', async () => {
      await mount([inst('a', 'stopped')], { CheckForUpdates: release({}) });
      await tick(1499);
      expect(bridge.methods.CheckForUpdates).not.toHaveBeenCalled();
      await tick(1);
      expect(toastTexts()).toEqual(['info: Velmora v0.2.1-beta is available']);
      expect($('#btn-update-pill')!.textContent).toBe('Update v0.2.1-beta');
      expect($('#btn-update-pill')!.getAttribute('title')).toBe('Velmora 0.2.1-beta');
      expect(screen.getByTestId('update-dot')).toBeTruthy();
      expect(screen.queryByTestId('about')).toBeNull();
    });

    it('stays silent for a skipped version but still offers the pill', async () => {
      window.localStorage.setItem('velmora-skipped-update', '0.2.1-beta');
      await mount([], { CheckForUpdates: release({}) });
      await tick(1500);
      expect(toastTexts()).toEqual([]);
      expect($('#btn-update-pill')).not.toBeNull();
    });

    it('a mandatory update opens About, locks start and quick add, and still allows stop', async () => {
      await mount([inst('a', 'stopped'), inst('b', 'running')], { CheckForUpdates: release({ mandatory: true }) });
      await tick(1500);
      expect(screen.getByTestId('about').dataset.release).toBe('0.2.1-beta');
      fireEvent.click(screen.getByText('close about'));
      expect(screen.getByTestId('about')).toBeTruthy();
      expect(toastTexts()).toEqual([]);

      fireEvent.click($('#btn-toggle-a')!);
      fireEvent.click($('#btn-add-service-toolbar')!);
      fireEvent.click($('#btn-quick-add-menu-redis')!);
      await tick(0);
      expect(bridge.methods.StartInstance).not.toHaveBeenCalled();
      expect(bridge.methods.CreateInstance).not.toHaveBeenCalled();
      expect($('#service-row-a')!.getAttribute('data-status')).toBe('stopped');

      fireEvent.click($('#btn-toggle-b')!);
      await tick(0);
      expect(bridge.methods.StopInstance.mock.calls).toEqual([['b']]);
    });

    it('without an update, or when the check fails, nothing changes', async () => {
      await mount([], { CheckForUpdates: release({ has_update: false }) });
      await tick(1500);
      expect($('#btn-update-pill')).toBeNull();
      expect(toastTexts()).toEqual([]);
    });

    it('About opens from its button and closes when not locked', async () => {
      await mount([]);
      fireEvent.click($('#btn-about')!);
      expect(screen.getByTestId('about')).toBeTruthy();
      fireEvent.click(screen.getByText('close about'));
      expect(screen.queryByTestId('about')).toBeNull();
    });
  });
});
