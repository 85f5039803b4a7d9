import type { Instance } from './types';

/** Default user and database per engine, as the backend sets them up. */
export function defaultUser(engine: string): string {
  if (engine === 'postgresql') return 'postgres';
  if (engine === 'mysql' || engine === 'mariadb') return 'root';
  return '';
}

export function defaultDatabase(engine: string): string {
  if (engine === 'postgresql') return 'postgres';
  if (engine === 'mysql' || engine === 'mariadb') return 'mysql';
  return '0';
}

/** The connection URI computed from the record alone (the backend's own is for the connection dialog). */
export function connectionUri(instance: Pick<Instance, 'engine' | 'port'>): string {
  const { engine, port } = instance;
  if (engine === 'redis') return `redis://127.0.0.1:${port}`;
  const user = defaultUser(engine);
  const scheme = engine === 'mariadb' ? 'mysql' : engine;
  const auth = user ? `${user}@` : '';
  return `${scheme}://${auth}127.0.0.1:${port}/${defaultDatabase(engine)}`;
}
