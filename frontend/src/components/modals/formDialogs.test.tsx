import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { mockInstances } from '../../lib/mock';
import type { Instance } from '../../lib/types';
import { installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { EditServiceModal } from './EditServiceModal';
import { NewServiceModal, PORT_CHECK_DEBOUNCE_MS } from './NewServiceModal';

const VERSIONS: Record<string, string[]> = { postgresql: ['17.0', '16.4'], redis: ['7.2.5'] };
const PORTS: Record<string, number> = { postgresql: 5432, redis: 6379 };
const LABELS: Record<string, string> = { postgresql: 'Postgres', redis: 'Redis' };

function backend(): FakeBridge {
  const fake = installFakeBridge();
  fake.methods.AvailableVersions.mockImplementation(async (engine) => VERSIONS[engine as string] ?? []);
  fake.methods.SuggestName.mockImplementation(async (engine, version) => `${LABELS[engine as string]} ${version}`);
  fake.methods.SuggestPort.mockImplementation(async (engine) => PORTS[engine as string]);
  fake.methods.CheckPort.mockImplementation(async () => true);
  return fake;
}

const nameField = () => screen.getByLabelText('Name') as HTMLInputElement;
const portField = () => document.getElementById('new-service-port') as HTMLInputElement;
const portStatus = () => screen.getByTestId('port-status').textContent;
const createButton = () => document.getElementById('btn-confirm-create-service') as HTMLButtonElement;

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function renderCreate() {
  const props = { onClose: vi.fn(), onCreated: vi.fn(), onError: vi.fn() };
  const utils = render(<NewServiceModal isOpen {...props} />);
  return { ...utils, props };
}

describe('NewServiceModal', () => {
  it('switching the engine replaces a typed name and the port with the suggestions', async () => {
    backend();
    renderCreate();
    await waitFor(() => expect(nameField().value).toBe('Postgres 17.0'));
    fireEvent.change(nameField(), { target: { value: 'my own name' } });
    fireEvent.click(screen.getByRole('button', { name: /Redis/ }));
    await waitFor(() => expect(nameField().value).toBe('Redis 7.2.5'));
    expect(portField().value).toBe('6379');
    expect((screen.getByLabelText('Version') as HTMLSelectElement).value).toBe('7.2.5');
  });

  it('drops the answers for an engine that is no longer chosen', async () => {
    const fake = backend();
    const slowPg = deferred<string[]>();
    const slowPort = deferred<number>();
    fake.methods.AvailableVersions.mockImplementation(async (engine) =>
      engine === 'postgresql' ? slowPg.promise : VERSIONS[engine as string],
    );
    fake.methods.SuggestPort.mockImplementation(async (engine) =>
      engine === 'postgresql' ? slowPort.promise : PORTS[engine as string],
    );
    renderCreate();
    fireEvent.click(screen.getByRole('button', { name: /Redis/ }));
    await waitFor(() => expect(nameField().value).toBe('Redis 7.2.5'));
    await act(async () => {
      slowPg.resolve(['17.0']);
      slowPort.resolve(5432);
    });
    expect(nameField().value).toBe('Redis 7.2.5');
    expect(portField().value).toBe('6379');
    expect(fake.methods.SuggestName).not.toHaveBeenCalledWith('postgresql', '17.0');
  });

  it('choosing a version suggests a name for it', async () => {
    const fake = backend();
    renderCreate();
    await waitFor(() => expect(nameField().value).toBe('Postgres 17.0'));
    fireEvent.change(screen.getByLabelText('Version'), { target: { value: '16.4' } });
    await waitFor(() => expect(nameField().value).toBe('Postgres 16.4'));
    expect(fake.methods.SuggestName).toHaveBeenLastCalledWith('postgresql', '16.4');
    const options = [...(screen.getByLabelText('Version') as HTMLSelectElement).options];
    expect(options.map((o) => o.textContent)).toEqual(['PostgreSQL 17.0', 'PostgreSQL 16.4']);
  });

  it('checks a changed port once, 200 ms after the last change; a failed check counts as free', async () => {
    vi.useFakeTimers();
    const fake = backend();
    fake.methods.CheckPort.mockImplementation(async (port) => {
      if (port === 5555) throw new Error('backend gone');
      return port !== 5433;
    });
    renderCreate();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    // An opening asks afresh about the suggested port, even one the field already holds.
    expect(portField().value).toBe('5432');
    expect(fake.methods.CheckPort.mock.calls).toEqual([[5432]]);

    fireEvent.change(portField(), { target: { value: '54' } });
    fireEvent.change(portField(), { target: { value: '5433' } });
    await act(() => vi.advanceTimersByTimeAsync(PORT_CHECK_DEBOUNCE_MS - 1));
    expect(fake.methods.CheckPort).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(fake.methods.CheckPort.mock.calls).toEqual([[5432], [5433]]);
    expect(portStatus()).toBe('in use');
    expect(createButton().disabled).toBe(true);

    // "05433" reads as the same port: no change, no check.
    fireEvent.change(portField(), { target: { value: '05433' } });
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(fake.methods.CheckPort).toHaveBeenCalledTimes(2);

    fireEvent.change(portField(), { target: { value: '5555' } });
    await act(() => vi.advanceTimersByTimeAsync(PORT_CHECK_DEBOUNCE_MS));
    expect(portStatus()).toBe('free');
    expect(createButton().disabled).toBe(false);
  });

  it('drops a slow answer for a port that has since changed', async () => {
    vi.useFakeTimers();
    const fake = backend();
    const slow = deferred<boolean>();
    fake.methods.CheckPort.mockImplementation((port) => (port === 5433 ? slow.promise : Promise.resolve(true)));
    renderCreate();
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.change(portField(), { target: { value: '5433' } });
    await act(() => vi.advanceTimersByTimeAsync(PORT_CHECK_DEBOUNCE_MS));
    fireEvent.change(portField(), { target: { value: '5434' } });
    await act(() => vi.advanceTimersByTimeAsync(PORT_CHECK_DEBOUNCE_MS));
    expect(portStatus()).toBe('free');
    await act(async () => slow.resolve(false));
    expect(portStatus()).toBe('free');
    expect(fake.methods.CheckPort.mock.calls).toEqual([[5433], [5434]]);
  });

  it('a check cut short by closing is made when the dialog opens again', async () => {
    vi.useFakeTimers();
    const fake = backend();
    fake.methods.CheckPort.mockImplementation(async (port) => port !== 5433);
    const props = { onClose: vi.fn(), onCreated: vi.fn(), onError: vi.fn() };
    const { rerender } = render(<NewServiceModal isOpen {...props} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.change(portField(), { target: { value: '5433' } });
    await act(() => vi.advanceTimersByTimeAsync(PORT_CHECK_DEBOUNCE_MS));
    expect(portStatus()).toBe('in use');
    // Back to the suggested port, closed before its check ran.
    fireEvent.change(portField(), { target: { value: '5432' } });
    rerender(<NewServiceModal isOpen={false} {...props} />);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(fake.methods.CheckPort.mock.calls).toEqual([[5433]]);
    rerender(<NewServiceModal isOpen {...props} />);
    await act(() => vi.advanceTimersByTimeAsync(PORT_CHECK_DEBOUNCE_MS));
    expect(fake.methods.CheckPort.mock.calls).toEqual([[5433], [5432]]);
    expect(portStatus()).toBe('free');
  });

  it.each([
    ['cleared', ''],
    ['80', '80'],
    ['65536', '65536'],
  ])('a port outside 1024-65535 (%s) gets the range message at once and is never checked', async (_, value) => {
    vi.useFakeTimers();
    const fake = backend();
    fake.methods.CheckPort.mockImplementation(async () => true);
    const { props } = renderCreate();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(nameField().value).toBe('Postgres 17.0');
    fireEvent.change(portField(), { target: { value } });
    const text = 'Please enter a valid port number between 1024 and 65535';
    expect(portStatus()).toBe(text);
    expect(createButton().disabled).toBe(true);
    // The form's own check stands behind the disabled button.
    fireEvent.submit(createButton().closest('form')!);
    expect(screen.getByTestId('dialog-error').textContent).toBe(text);
    expect(props.onError).toHaveBeenCalledWith(text);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(fake.methods.CheckPort.mock.calls.map(([port]) => port)).not.toContain(Number(value) || 0);
    expect(fake.methods.CreateInstance).not.toHaveBeenCalled();
  });

  it('creates with the trimmed name and the chosen version, then closes', async () => {
    const fake = backend();
    fake.methods.CreateInstance.mockImplementation(async () => ({ ...mockInstances[0], id: 'new-1' }));
    const { props } = renderCreate();
    await waitFor(() => expect(nameField().value).toBe('Postgres 17.0'));
    fireEvent.change(nameField(), { target: { value: '  shop  ' } });
    fireEvent.click(createButton());
    await waitFor(() => expect(props.onCreated).toHaveBeenCalledWith({ ...mockInstances[0], id: 'new-1' }));
    expect(fake.methods.CreateInstance.mock.calls).toEqual([
      [{ name: 'shop', engine: 'postgresql', version: '17.0', port: 5432 }],
    ]);
    expect(props.onClose).toHaveBeenCalled();
    expect(props.onError).not.toHaveBeenCalled();
  });

  it('with no versions listed, asks for "latest"', async () => {
    const fake = backend();
    fake.methods.AvailableVersions.mockImplementation(async () => null);
    fake.methods.CreateInstance.mockImplementation(async () => ({ ...mockInstances[0], id: 'n' }));
    renderCreate();
    await waitFor(() => expect(fake.methods.SuggestName).toHaveBeenCalledWith('postgresql', 'latest'));
    fireEvent.click(createButton());
    await waitFor(() => expect(fake.methods.CreateInstance).toHaveBeenCalled());
    expect(fake.methods.CreateInstance.mock.calls[0][0]).toMatchObject({ version: 'latest' });
  });
});

function stoppedInstance(overrides: Partial<Instance> = {}): Instance {
  return { ...mockInstances[1], status: 'stopped', ...overrides };
}

const editProps = () => ({
  onClose: vi.fn(),
  onUpdated: vi.fn(),
  onOpenLogs: vi.fn(),
  onDelete: vi.fn(),
  onOpenTerminal: vi.fn(),
  onOpenDataDir: vi.fn(),
});

function renderEdit(instance: Instance) {
  const props = editProps();
  const utils = render(<EditServiceModal instance={instance} {...props} />);
  return { ...utils, props };
}

const editPort = () => document.getElementById('edit-service-port') as HTMLInputElement;
const save = () => fireEvent.click(screen.getByRole('button', { name: 'Save' }));

describe('EditServiceModal', () => {
  it('saving with an unchanged port never checks the port', async () => {
    const fake = installFakeBridge();
    const { props } = renderEdit(stoppedInstance());
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: ' renamed ' } });
    save();
    await waitFor(() => expect(props.onClose).toHaveBeenCalled());
    expect(fake.methods.UpdateInstance.mock.calls).toEqual([['inst-redis-01', 'renamed', 6379]]);
    expect(fake.methods.CheckPort).not.toHaveBeenCalled();
    expect(fake.methods.CheckPortForInstance).not.toHaveBeenCalled();
    expect(props.onUpdated).toHaveBeenCalled();
  });

  it.each([
    ['   ', '6379', 'Instance name cannot be empty'],
    ['x', '', 'Please enter a valid port between 1024 and 65535'],
    ['x', '1023', 'Please enter a valid port between 1024 and 65535'],
    ['x', '65536', 'Please enter a valid port between 1024 and 65535'],
  ])('name %j and port %j: %s', async (name, port, message) => {
    const fake = installFakeBridge();
    renderEdit(stoppedInstance());
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: name } });
    fireEvent.change(editPort(), { target: { value: port } });
    save();
    expect((await screen.findByTestId('dialog-error')).textContent).toBe(message);
    expect(fake.methods.UpdateInstance).not.toHaveBeenCalled();
  });

  it('a changed port must be confirmed free for this instance', async () => {
    const fake = installFakeBridge({ answers: { CheckPortForInstance: false } });
    renderEdit(stoppedInstance());
    fireEvent.change(editPort(), { target: { value: '6400' } });
    expect(screen.getByTestId('edit-service-uri').textContent).toContain('redis://127.0.0.1:6400');
    save();
    expect((await screen.findByTestId('dialog-error')).textContent).toBe(
      'Port 6400 is currently unavailable or already assigned.',
    );
    expect(fake.methods.CheckPortForInstance.mock.calls).toEqual([[6400, 'inst-redis-01']]);
    expect(fake.methods.UpdateInstance).not.toHaveBeenCalled();
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('a port check that fails is no yes', async () => {
    const fake = installFakeBridge();
    fake.methods.CheckPortForInstance.mockRejectedValue(new Error('bridge gone'));
    renderEdit(stoppedInstance());
    fireEvent.change(editPort(), { target: { value: '6401' } });
    save();
    expect((await screen.findByTestId('dialog-error')).textContent).toBe(
      'Port 6401 is currently unavailable or already assigned.',
    );
    expect(fake.methods.UpdateInstance).not.toHaveBeenCalled();
  });

  it("shows the backend's refusal, else its own words", async () => {
    const fake = installFakeBridge();
    fake.methods.UpdateInstance.mockRejectedValueOnce(new Error('name already taken'));
    renderEdit(stoppedInstance());
    save();
    expect((await screen.findByTestId('dialog-error')).textContent).toBe('name already taken');
    fake.methods.UpdateInstance.mockRejectedValueOnce({});
    save();
    await waitFor(() => expect(screen.getByTestId('dialog-error').textContent).toBe('Failed to update instance'));
  });

  it('locks the port of a running instance; its URI follows the port field', () => {
    installFakeBridge();
    renderEdit({ ...mockInstances[0], status: 'running' });
    expect(editPort().disabled).toBe(true);
    expect(screen.getByText('Stop instance to edit port')).toBeTruthy();
    expect(screen.getByTestId('edit-service-uri').textContent).toContain(
      'postgresql://postgres@127.0.0.1:5432/postgres',
    );
  });

  it('Logs and Delete close the dialog and hand the instance on', () => {
    installFakeBridge();
    const inst = stoppedInstance();
    const { props } = renderEdit(inst);
    fireEvent.click(screen.getByRole('button', { name: /Logs/ }));
    expect(props.onClose).toHaveBeenCalledTimes(1);
    expect(props.onOpenLogs).toHaveBeenCalledWith(inst);
    fireEvent.click(screen.getByRole('button', { name: /Delete/ }));
    expect(props.onClose).toHaveBeenCalledTimes(2);
    expect(props.onDelete).toHaveBeenCalledWith(inst);
  });

  it('a new instance resets the form and clears the error', async () => {
    installFakeBridge();
    const props = editProps();
    const { rerender } = render(<EditServiceModal instance={stoppedInstance()} {...props} />);
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: '' } });
    save();
    await screen.findByTestId('dialog-error');
    rerender(<EditServiceModal instance={{ ...mockInstances[2] }} {...props} />);
    expect((screen.getByLabelText('Name') as HTMLInputElement).value).toBe('mysql-analytics');
    expect(editPort().value).toBe('3306');
    expect(screen.queryByTestId('dialog-error')).toBeNull();
  });

  it('Escape closes it', () => {
    installFakeBridge();
    const { props } = renderEdit(stoppedInstance());
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(props.onClose).toHaveBeenCalled();
  });
});
