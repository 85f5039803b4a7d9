// What the connection dialog shows: the values (the backend's record, with
// local fallbacks when it has not answered or left a field empty) and the
// ready-made client snippets built from them.
import { defaultDatabase, defaultUser } from './connectionUri';
import type { ConnectionDetails, Instance } from './types';

export interface ShownConnection {
  host: string;
  port: number;
  /** Empty for engines without users (Redis). */
  user: string;
  database: string;
  uri: string;
}

export const SNIPPET_TABS = ['cli', 'env', 'node', 'python', 'go'] as const;
export type SnippetTab = (typeof SNIPPET_TABS)[number];

/** The three kinds of client code: MySQL and MariaDB share the SQL family's. */
export type EngineFamily = 'postgresql' | 'redis' | 'sql';

export function engineFamily(engine: string): EngineFamily {
  if (engine === 'postgresql') return 'postgresql';
  if (engine === 'redis') return 'redis';
  return 'sql';
}

/** SCHEME://USER@HOST:PORT/DATABASE, the user and its "@" left out when empty. */
export function fallbackUri(
  engine: string,
  host: string,
  port: number,
  user: string,
  database: string,
): string {
  const scheme = engine === 'mariadb' ? 'mysql' : engine;
  const auth = user ? `${user}@` : '';
  return `${scheme}://${auth}${host}:${port}/${database}`;
}

export function shownConnection(
  instance: Pick<Instance, 'engine' | 'port'>,
  details: Partial<ConnectionDetails> | null | undefined,
): ShownConnection {
  const host = details?.host || '127.0.0.1';
  const port = details?.port || instance.port;
  const user = details?.user || defaultUser(instance.engine);
  const database = details?.database || defaultDatabase(instance.engine);
  const uri = details?.uri || fallbackUri(instance.engine, host, port, user, database);
  return { host, port, user, database, uri };
}

type Builder = (c: ShownConnection) => string[];

const SNIPPETS: Record<EngineFamily, Record<SnippetTab, Builder>> = {
  postgresql: {
    cli: (c) => [`psql -h ${c.host} -p ${c.port} -U ${c.user} -d ${c.database}`],
    env: (c) => ['# .env', `DATABASE_URL="${c.uri}?schema=public"`, `DIRECT_URL="${c.uri}"`],
    node: (c) => [
      '// Node.js (pg)',
      "import { Pool } from 'pg';",
      '',
      'const pool = new Pool({',
      `  host: '${c.host}',`,
      `  port: ${c.port},`,
      `  user: '${c.user}',`,
      `  database: '${c.database}',`,
      '});',
      '',
      'const client = await pool.connect();',
    ],
    python: (c) => [
      '# Python (psycopg2 / SQLAlchemy)',
      'import psycopg2',
      '',
      'conn = psycopg2.connect(',
      `    host="${c.host}",`,
      `    port=${c.port},`,
      `    user="${c.user}",`,
      `    dbname="${c.database}"`,
      ')',
      '',
      `# SQLAlchemy URL: "${c.uri}"`,
    ],
    go: (c) => [
      '// Go (pgx/v5)',
      'package main',
      '',
      'import (',
      '\t"context"',
      '',
      '\t"github.com/jackc/pgx/v5"',
      ')',
      '',
      'func main() {',
      `\t_, _ = pgx.Connect(context.Background(), "${c.uri}")`,
      '}',
    ],
  },
  redis: {
    cli: (c) => [`redis-cli -h ${c.host} -p ${c.port}`],
    env: (c) => [
      '# .env',
      `REDIS_URL="${c.uri}"`,
      `REDIS_HOST="${c.host}"`,
      `REDIS_PORT="${c.port}"`,
    ],
    node: (c) => [
      '// Node.js (ioredis)',
      "import Redis from 'ioredis';",
      '',
      `const redis = new Redis('${c.uri}');`,
      '',
      "await redis.set('velmora', 'rocks');",
      "const val = await redis.get('velmora');",
    ],
    python: (c) => [
      '# Python (redis-py)',
      'import redis',
      '',
      `r = redis.from_url("${c.uri}")`,
      "r.set('greeting', 'hello from python')",
    ],
    go: (c) => [
      '// Go (go-redis/v9)',
      'package main',
      '',
      'import "github.com/redis/go-redis/v9"',
      '',
      'func main() {',
      `\t_ = redis.NewClient(&redis.Options{Addr: "${c.host}:${c.port}"})`,
      '}',
    ],
  },
  sql: {
    cli: (c) => [`mysql -h ${c.host} -P ${c.port} -u ${c.user} -D ${c.database}`],
    env: (c) => ['# .env', `DATABASE_URL="${c.uri}"`],
    node: (c) => [
      '// Node.js (mysql2/promise)',
      "import mysql from 'mysql2/promise';",
      '',
      'const connection = await mysql.createConnection({',
      `  host: '${c.host}',`,
      `  port: ${c.port},`,
      `  user: '${c.user}',`,
      `  database: '${c.database}',`,
      '});',
    ],
    python: (c) => [
      '# Python (PyMySQL)',
      'import pymysql',
      '',
      'conn = pymysql.connect(',
      `    host="${c.host}",`,
      `    port=${c.port},`,
      `    user="${c.user}",`,
      `    db="${c.database}"`,
      ')',
    ],
    go: (c) => [
      '// Go (go-sql-driver/mysql)',
      'package main',
      '',
      'import (',
      '\t"database/sql"',
      '',
      '\t_ "github.com/go-sql-driver/mysql"',
      ')',
      '',
      'func main() {',
      `\t_, _ = sql.Open("mysql", "${c.user}@tcp(${c.host}:${c.port})/${c.database}")`,
      '}',
    ],
  },
};

/** The snippet for a tab and an engine, lines joined by line feeds. */
export function snippet(engine: string, tab: SnippetTab, shown: ShownConnection): string {
  return SNIPPETS[engineFamily(engine)][tab](shown).join('\n');
}
