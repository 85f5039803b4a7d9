// The browser tests' scripted bridge, checked here against the method list and
// the api layer, so that a browser test failing means the app, not the fake.
import { describe, expect, it } from 'vitest';
import { fakeVelmora, type FakeControl, type FakeScript } from '../../e2e/fakeBridge';
import { api, events } from '../lib/api';
import { BOUND_METHODS, BOUND_METHOD_NAMES } from '../lib/methods';

function install(script: FakeScript = {}): FakeControl {
  fakeVelmora({ methods: [...BOUND_METHODS], script });
  return (window as unknown as { __fake: FakeControl }).__fake;
}

describe('fake bridge', () => {
  it('offers exactly the bound methods of the list', () => {
    install();
    expect(Object.keys(window.velmora!.App!).sort()).toEqual([...BOUND_METHOD_NAMES].sort());
  });

  it('refuses to start when the list names a method it cannot answer', () => {
    expect(() =>
      fakeVelmora({ methods: [...BOUND_METHODS, { name: 'NewMethod', args: 0 }], script: {} }),
    ).toThrow(/missing NewMethod/);
    expect(() => fakeVelmora({ methods: BOUND_METHODS.slice(1), script: {} })).toThrow(
      /extra ListInstances/,
    );
  });

  it('rejects argument lists of the wrong length, as the shell does', async () => {
    install();
    await expect(window.velmora!.App!.GetLogs!('pg-1')).rejects.toThrow(
      'GetLogs takes 2 arguments, got 1',
    );
  });

  it('answers through the api layer and records the calls', async () => {
    const fake = install({ busyPorts: [5433] });
    expect((await api.listInstances())?.map((i) => i.id)).toEqual(['pg-1', 'redis-1']);
    expect(await api.checkPort(5433)).toBe(false);
    expect(await api.checkPort(5432)).toBe(false); // pg-1 holds it
    expect(await api.checkPort(5432, 'pg-1')).toBe(true);
    expect(await api.suggestPort('postgresql')).toBe(5434);
    expect(fake.calls.map((c) => c.method)).toEqual([
      'ListInstances',
      'CheckPort',
      'CheckPort',
      'CheckPortForInstance',
      'SuggestPort',
    ]);
  });

  it('fails a method with the scripted text, changeable while running', async () => {
    const fake = install({ errors: { StartInstance: 'engine exploded' } });
    await expect(api.startInstance('redis-1')).rejects.toThrow('engine exploded');
    delete fake.script.errors!.StartInstance;
    await api.startInstance('redis-1');
    expect(fake.instances.find((i) => i.id === 'redis-1')?.status).toBe('running');
  });

  it('publishes the scripted download as update:progress events', async () => {
    const records = [
      { phase: 'downloading', downloaded: 1, total: 2, percent: 50 },
      { phase: 'ready', downloaded: 2, total: 2, percent: 100 },
    ];
    const fake = install({ download: { steps: records, stepMs: 1 } });
    const seen: unknown[] = [];
    events.on('update:progress', (p) => seen.push(p));
    expect(fake.listenerCount('update:progress')).toBe(1);
    await api.downloadUpdate();
    await new Promise((r) => setTimeout(r, 20));
    expect(seen).toEqual(records);
    expect(await api.getUpdateProgress()).toEqual(records[1]);
    events.off('update:progress');
    expect(fake.listenerCount('update:progress')).toBe(0);
  });
});
