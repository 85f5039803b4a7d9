import { describe, expect, it, vi } from 'vitest';
import { mock, mockEventBus, mockInstances } from './mock';

function listen(name: string) {
  const calls: unknown[][] = [];
  mockEventBus.set(name, new Set([(...args: never[]) => calls.push(args)]));
  return calls;
}

describe('development mock', () => {
  it('starts from three samples, and list answers copies', async () => {
    const list = await mock.listInstances();
    expect(list.map((i) => [i.id, i.name, i.engine, i.version, i.port, i.status, i.pid])).toEqual([
      ['inst-pg-01', 'pg-primary', 'postgresql', '16.6', 5432, 'running', 18420],
      ['inst-redis-01', 'redis-cache', 'redis', '7.2.5', 6379, 'stopped', 0],
      ['inst-mysql-01', 'mysql-analytics', 'mysql', '8.4.2', 3306, 'stopped', 0],
    ]);
    expect(list[0].data_dir).toBe('/data/Velmora/instances/inst-pg-01/data');
    expect(list[0].run_dir).toBe('/data/Velmora/instances/inst-pg-01/run');
    list[0].name = 'changed';
    expect(mockInstances[0].name).toBe('pg-primary');
    const created = Date.parse(list[2].created_at);
    expect(Date.parse(list[2].updated_at) - created).toBe(4 * 3600_000);
  });

  it('getInstance of an unknown id fails naming it', async () => {
    await expect(mock.getInstance('nope')).rejects.toThrow('Instance not found: nope');
    await expect(mock.startInstance('nope')).rejects.toThrow('Instance not found');
    await expect(mock.updateInstance('nope', 'x', 1)).rejects.toThrow('Instance not found');
  });

  it('start sends "starting" at once and "running" 600 ms later; stop "stopping" then "stopped" after 500 ms', async () => {
    vi.useFakeTimers();
    const calls = listen('instance:status');
    const start = mock.startInstance('inst-redis-01');
    expect(calls).toEqual([['inst-redis-01', 'starting']]);
    await vi.advanceTimersByTimeAsync(599);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await start;
    expect(calls[1]).toEqual(['inst-redis-01', 'running']);
    const pid = mockInstances[1].pid;
    expect(pid).toBeGreaterThanOrEqual(1000);
    expect(pid).toBeLessThanOrEqual(20999);

    const stop = mock.stopInstance('inst-redis-01');
    expect(calls[2]).toEqual(['inst-redis-01', 'stopping']);
    await vi.advanceTimersByTimeAsync(500);
    await stop;
    expect(calls[3]).toEqual(['inst-redis-01', 'stopped']);
    expect(mockInstances[1].pid).toBe(0);
  });

  it.each([
    [{ name: '', engine: 'postgresql', version: '', port: 0 }, 'postgresql-dev', 'latest', 5433],
    [{ name: 'r', engine: 'redis', version: '7.0.0', port: 0 }, 'r', '7.0.0', 6380],
    [{ name: 'm', engine: 'mariadb', version: '11.4.12', port: -1 }, 'm', '11.4.12', 3307],
    [{ name: 'p', engine: 'postgresql', version: '17.0', port: 7000 }, 'p', '17.0', 7000],
    [{ name: 'q', engine: 'postgresql', version: '17.0', port: 6379 }, 'q', '17.0', 6380],
  ])('createInstance(%o) makes %s %s on port %d', async (req, name, version, port) => {
    const inst = await mock.createInstance(req);
    expect([inst.name, inst.version, inst.port, inst.status, inst.pid]).toEqual([name, version, port, 'stopped', 0]);
    expect(inst.id).toMatch(/^inst-\d+$/);
    expect(inst.data_dir).toBe(`/data/Velmora/instances/${name}/data`);
    expect(mockInstances.at(-1)!.id).toBe(inst.id);
  });

  it('two creations in one millisecond get different ids', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    const a = await mock.createInstance({ name: 'a', engine: 'redis', version: '', port: 0 });
    const b = await mock.createInstance({ name: 'b', engine: 'redis', version: '', port: 0 });
    expect(a.id).not.toBe(b.id);
  });

  it('suggestName: label, version unless empty or latest, numbered while taken ignoring case', async () => {
    expect(await mock.suggestName('postgresql', '17.0')).toBe('Postgres 17.0');
    expect(await mock.suggestName('redis', 'latest')).toBe('Redis');
    expect(await mock.suggestName('mariadb')).toBe('MariaDB');
    expect(await mock.suggestName('cockroach', '1')).toBe('cockroach 1');
    await mock.createInstance({ name: 'postgres 17.0', engine: 'postgresql', version: '17.0', port: 0 });
    await mock.createInstance({ name: 'Postgres 17.0 (2)', engine: 'postgresql', version: '17.0', port: 0 });
    expect(await mock.suggestName('postgresql', '17.0')).toBe('Postgres 17.0 (3)');
  });

  it('suggestPort raises the default past sample ports', async () => {
    expect(await mock.suggestPort('postgresql')).toBe(5433);
    expect(await mock.suggestPort('redis')).toBe(6380);
    expect(await mock.suggestPort('mysql')).toBe(3307);
  });

  it('availableVersions follows the manifest order, "latest" for an unknown engine', async () => {
    expect(await mock.availableVersions('postgresql')).toEqual(['17.0', '16.4', '15.1']);
    expect(await mock.availableVersions('mariadb')).toEqual(['11.4.12', '10.11.6']);
    expect(await mock.availableVersions('oracle')).toEqual(['latest']);
  });

  it('connectionDetails per engine', async () => {
    expect(await mock.connectionDetails('inst-pg-01')).toEqual({
      host: '127.0.0.1', port: 5432, user: 'postgres', password: '', database: 'postgres',
      uri: 'postgresql://postgres@127.0.0.1:5432/postgres',
    });
    expect(await mock.connectionDetails('inst-redis-01')).toEqual({
      host: '127.0.0.1', port: 6379, user: '', password: '', database: '0', uri: 'redis://127.0.0.1:6379',
    });
    expect((await mock.connectionDetails('inst-mysql-01')).uri).toBe('mysql://root@127.0.0.1:3306/mysql');
  });

  it('downloadEngine reports 0..100 % 200 ms apart, then completes', async () => {
    vi.useFakeTimers();
    const progress = listen('download:progress');
    const complete = listen('download:complete');
    const done = mock.downloadEngine('redis', '7.0.0');
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(progress.map(([p]) => (p as { percent: number }).percent)).toEqual([0, 25, 50, 75, 100]);
    expect(progress[2][0]).toMatchObject({ engine: 'redis', version: '7.0.0', bytes_done: 50 * 1048576, bytes_total: 100 * 1048576 });
    expect(complete).toEqual([['redis', '7.0.0']]);
  });

  it('checkForUpdates answers after 650 ms with no update', async () => {
    vi.useFakeTimers();
    let info: unknown;
    void mock.checkForUpdates().then((r) => (info = r));
    await vi.advanceTimersByTimeAsync(649);
    expect(info).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(info).toMatchObject({
      has_update: false, current_version: 'dev', latest_version: 'dev',
      release_name: 'Velmora Dev', release_notes: 'Local development mode.',
    });
  });

  it('downloadUpdate climbs by 15 every 250 ms to "ready" and stops', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const calls = listen('update:progress');
    await mock.downloadUpdate();
    await vi.advanceTimersByTimeAsync(250 * 10);
    const records = calls.map(([r]) => r as { phase: string; percent: number; downloaded: number });
    expect(records.map((r) => r.percent)).toEqual([15, 30, 45, 60, 75, 90, 100]);
    expect(records.map((r) => r.phase)).toEqual([...Array(6).fill('downloading'), 'ready']);
    expect(records[0].downloaded).toBe(10_500_000);
    expect(records[6]).toMatchObject({ downloaded: 70_000_000, total: 70_000_000, version: '0.2.1-beta' });
  });

  it('startAll and stopAll walk the list in order', async () => {
    vi.useFakeTimers();
    const calls = listen('instance:status');
    const all = mock.startAll();
    await vi.advanceTimersByTimeAsync(1200);
    await all;
    expect(calls.map((c) => c.join(' '))).toEqual([
      'inst-redis-01 starting', 'inst-redis-01 running', 'inst-mysql-01 starting', 'inst-mysql-01 running',
    ]);
    const stop = mock.stopAll();
    await vi.advanceTimersByTimeAsync(1500);
    await stop;
    expect(mockInstances.every((i) => i.status === 'stopped')).toBe(true);
  });

  it('getLogs gives six time-stamped lines naming the instance and its port', async () => {
    const lines = (await mock.getLogs('inst-redis-01', 200)).split('\n');
    expect(lines).toHaveLength(6);
    for (const line of lines) expect(line).toMatch(/^\[\d{4}-\d\d-\d\dT[^\]]+\] /);
    expect(lines.join('\n')).toContain('redis-cache');
    expect(lines.join('\n')).toContain('6379');
  });

  it.each([
    ['openDataDir', ['i9'], '[Velmora Mock] Open data folder for instance i9'],
    ['openTerminal', ['i9'], '[Velmora Mock] Open terminal with exported variables for instance i9'],
    ['setLaunchOnLogin', [true], '[Velmora Mock] Set LaunchOnLogin: true'],
    ['setOpenInMenuBar', [false], '[Velmora Mock] Set OpenInMenuBar: false'],
    ['quit', [], '[Velmora Mock] Quit requested'],
    ['confirmAndQuit', [], '[Velmora Mock] ConfirmAndQuit requested'],
  ] as const)('%s writes its console line', async (member, args, line) => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    await (mock[member] as (...a: unknown[]) => Promise<void>)(...args);
    expect(log).toHaveBeenCalledWith(line);
  });

  it('installUpdate logs and alerts; openURL opens a new tab without opener', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    await mock.installUpdate();
    expect(alert).toHaveBeenCalledWith('Simulating restart and update install in browser mode.');
    await mock.openURL('https://velmora.dev/docs');
    expect(open).toHaveBeenCalledWith('https://velmora.dev/docs', '_blank', 'noopener,noreferrer');
  });
});
