import { describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { api, events } from './api';
import { API_BINDINGS, type ApiMember } from './methods';
import { mock, mockEventBus } from './mock';

// Every asynchronous member, the arguments it is called with here, and the
// arguments the mock must receive when it answers.
const CASES: { member: ApiMember; args: unknown[]; mockArgs?: unknown[] }[] = [
  { member: 'listInstances', args: [] },
  { member: 'getInstance', args: ['i1'] },
  { member: 'createInstance', args: [{ name: 'n', engine: 'redis', version: '7.0.0', port: 6380 }] },
  { member: 'startInstance', args: ['i1'] },
  { member: 'stopInstance', args: ['i1'] },
  { member: 'startAll', args: [] },
  { member: 'stopAll', args: [] },
  { member: 'deleteInstance', args: ['i1'] },
  { member: 'updateInstance', args: ['i1', 'renamed', 5433] },
  { member: 'connectionDetails', args: ['i1'] },
  { member: 'downloadEngine', args: ['redis', '7.0.0'] },
  { member: 'availableVersions', args: ['redis'] },
  { member: 'suggestName', args: ['redis', '7.0.0'] },
  { member: 'suggestPort', args: ['redis'] },
  { member: 'checkPort', args: [5433], mockArgs: [5433, undefined] },
  { member: 'getLogs', args: ['i1', 200] },
  { member: 'openDataDir', args: ['i1'] },
  { member: 'openTerminal', args: ['i1'] },
  { member: 'getLaunchOnLogin', args: [] },
  { member: 'setLaunchOnLogin', args: [true] },
  { member: 'getOpenInMenuBar', args: [] },
  { member: 'setOpenInMenuBar', args: [false] },
  { member: 'getAppVersion', args: [] },
  { member: 'checkForUpdates', args: [] },
  { member: 'openURL', args: ['https://velmora.dev/docs'] },
  { member: 'downloadUpdate', args: [] },
  { member: 'getUpdateProgress', args: [] },
  { member: 'installUpdate', args: [] },
  { member: 'quit', args: [] },
  { member: 'confirmAndQuit', args: [] },
];

const FALLBACK = new Set([
  'suggestName',
  'getAppVersion',
  'checkForUpdates',
  'openURL',
  'downloadUpdate',
  'getUpdateProgress',
  'installUpdate',
  'quit',
  'confirmAndQuit',
]);

type AnyFn = (...args: unknown[]) => Promise<unknown>;
const call = (member: ApiMember, args: unknown[]) => (api[member] as AnyFn)(...args);

describe('api', () => {
  it('has isBridgeAvailable and one function per bound method: 31 members', () => {
    expect(Object.keys(api)).toHaveLength(31);
    expect(CASES.map((c) => c.member).sort()).toEqual(Object.keys(API_BINDINGS).sort());
  });

  it('looks for the bridge on every call', () => {
    expect(api.isBridgeAvailable()).toBe(false);
    installFakeBridge();
    expect(api.isBridgeAvailable()).toBe(true);
    delete window.velmora;
    expect(api.isBridgeAvailable()).toBe(false);
  });

  describe.each(CASES)('$member', ({ member, args, mockArgs }) => {
    const method = API_BINDINGS[member].method;

    it('answers from the mock without a bridge', async () => {
      const spy = vi.spyOn(mock, member).mockResolvedValue('from-mock' as never);
      await expect(call(member, args)).resolves.toBe('from-mock');
      expect(spy).toHaveBeenCalledWith(...(mockArgs ?? args));
    });

    it(`forwards its arguments unchanged to ${method}`, async () => {
      const spy = vi.spyOn(mock, member);
      const bridge = installFakeBridge({ answers: { [method]: 'from-backend' } });
      await expect(call(member, args)).resolves.toBe('from-backend');
      expect(bridge.methods[method]).toHaveBeenCalledTimes(1);
      expect(bridge.methods[method].mock.calls[0]).toEqual(args);
      expect(spy).not.toHaveBeenCalled();
    });

    if (FALLBACK.has(member)) {
      it(`falls back to the mock when the bridge lacks ${method}`, async () => {
        const spy = vi.spyOn(mock, member).mockResolvedValue('from-mock' as never);
        installFakeBridge({ omit: [method] });
        await expect(call(member, args)).resolves.toBe('from-mock');
        expect(spy).toHaveBeenCalledTimes(1);
      });
    } else {
      it(`fails without the mock when the bridge lacks ${method}`, async () => {
        const spy = vi.spyOn(mock, member);
        installFakeBridge({ omit: [method] });
        await expect(call(member, args)).rejects.toThrow(method);
        expect(spy).not.toHaveBeenCalled();
      });
    }
  });

  it('suggestName uses the mock rule while listInstances still reaches the backend', async () => {
    const bridge = installFakeBridge({ omit: ['SuggestName'], answers: { ListInstances: [] } });
    await expect(api.suggestName('postgresql', '17.0')).resolves.toBe('Postgres 17.0');
    await expect(api.listInstances()).resolves.toEqual([]);
    expect(bridge.methods.ListInstances).toHaveBeenCalledTimes(1);
  });

  it('passes an empty version to SuggestName when none is given', async () => {
    const bridge = installFakeBridge({ answers: { SuggestName: 'Redis' } });
    await api.suggestName('redis');
    expect(bridge.methods.SuggestName.mock.calls[0]).toEqual(['redis', '']);
  });

  it('passes a backend rejection through with its text', async () => {
    const bridge = installFakeBridge();
    bridge.methods.StartInstance.mockRejectedValueOnce(new Error('port 5432 is in use'));
    await expect(api.startInstance('i1')).rejects.toThrow('port 5432 is in use');
  });
});

describe('api.checkPort routing', () => {
  const ROUTES: {
    name: string;
    id?: string;
    omit?: string[];
    expect: 'CheckPort' | 'CheckPortForInstance';
    args: unknown[];
  }[] = [
    { name: 'no id: CheckPort, even when CheckPortForInstance exists', expect: 'CheckPort', args: [5433] },
    { name: 'an id: CheckPortForInstance', id: 'i1', expect: 'CheckPortForInstance', args: [5433, 'i1'] },
    {
      name: 'an id, older backend without CheckPortForInstance: CheckPort',
      id: 'i1',
      omit: ['CheckPortForInstance'],
      expect: 'CheckPort',
      args: [5433],
    },
    { name: 'an empty id: CheckPort', id: '', expect: 'CheckPort', args: [5433] },
  ];

  it.each(ROUTES)('$name', async (route) => {
    const bridge = installFakeBridge({
      omit: route.omit,
      answers: { CheckPort: 'plain', CheckPortForInstance: 'for-instance' },
    });
    const result = await api.checkPort(5433, route.id);
    const other = route.expect === 'CheckPort' ? 'CheckPortForInstance' : 'CheckPort';
    expect(result).toBe(route.expect === 'CheckPort' ? 'plain' : 'for-instance');
    expect(bridge.methods[route.expect].mock.calls).toEqual([route.args]);
    expect(bridge.methods[other]?.mock.calls ?? []).toEqual([]);
  });

  it('mock: the instance with the given id does not count against its own port', async () => {
    await expect(api.checkPort(5432)).resolves.toBe(false);
    await expect(api.checkPort(5432, 'inst-pg-01')).resolves.toBe(true);
    await expect(api.checkPort(5432, 'inst-redis-01')).resolves.toBe(false);
    await expect(api.checkPort(5999)).resolves.toBe(true);
  });
});

describe('events', () => {
  it('uses the shell bus when it exists', () => {
    const bridge = installFakeBridge();
    const listener = vi.fn();
    events.on('instance:status', listener);
    bridge.emit('instance:status', 'i1', 'running');
    expect(listener).toHaveBeenCalledWith('i1', 'running');
    expect(mockEventBus.size).toBe(0);
    events.off('instance:status');
    expect(bridge.off).toHaveBeenCalledWith('instance:status');
    bridge.emit('instance:status', 'i1', 'stopped');
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it('uses the mock bus without a shell, and off removes every listener of the name', () => {
    const first = vi.fn();
    const second = vi.fn();
    const other = vi.fn();
    events.on('download:complete', first);
    events.on('download:complete', second);
    events.on('download:error', other);
    expect(mockEventBus.get('download:complete')?.size).toBe(2);
    events.off('download:complete');
    expect(mockEventBus.has('download:complete')).toBe(false);
    expect(mockEventBus.get('download:error')?.size).toBe(1);
  });

  it.each([
    ['with the shell bus', true],
    ['with the mock bus', false],
  ])('onUpdateProgress unsubscribe removes every update listener (%s)', (_name, shell) => {
    const bridge = shell ? installFakeBridge() : null;
    const first = vi.fn();
    const second = vi.fn();
    const unsubscribe = events.onUpdateProgress(first);
    events.on('update:progress', second);
    unsubscribe();
    const record = { phase: 'downloading', downloaded: 1, total: 2, percent: 50 };
    if (bridge) bridge.emit('update:progress', record);
    else for (const l of mockEventBus.get('update:progress') ?? []) (l as (r: unknown) => void)(record);
    expect(first).not.toHaveBeenCalled();
    expect(second).not.toHaveBeenCalled();
  });

  it('the mock sends its events only through the mock bus', async () => {
    vi.useFakeTimers();
    const listener = vi.fn();
    events.on('instance:status', listener);
    const started = api.startInstance('inst-redis-01');
    expect(listener).toHaveBeenCalledWith('inst-redis-01', 'starting');
    await vi.advanceTimersByTimeAsync(600);
    await started;
    expect(listener).toHaveBeenLastCalledWith('inst-redis-01', 'running');
  });
});
