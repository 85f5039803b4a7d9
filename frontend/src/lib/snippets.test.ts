import { describe, expect, it } from 'vitest';
import { engineFamily, shownConnection, snippet, SNIPPET_TABS, type SnippetTab } from './snippets';

// Records as the backend sends them, on ports that are not the engines' defaults.
const PG = shownConnection(
  { engine: 'postgresql', port: 5433 },
  {
    host: '127.0.0.1',
    port: 5433,
    user: 'postgres',
    password: '',
    database: 'postgres',
    uri: 'postgresql://postgres@127.0.0.1:5433/postgres',
  },
);
const REDIS = shownConnection(
  { engine: 'redis', port: 6380 },
  { host: '127.0.0.1', port: 6380, user: '', password: '', database: '0', uri: 'redis://127.0.0.1:6380' },
);
const MYSQL = shownConnection(
  { engine: 'mysql', port: 3307 },
  {
    host: '127.0.0.1',
    port: 3307,
    user: 'root',
    password: '',
    database: 'mysql',
    uri: 'mysql://root@127.0.0.1:3307/mysql',
  },
);

// The golden texts: every byte matters, users paste these into their projects.
const GOLDEN: Record<'postgresql' | 'redis' | 'mysql', Record<SnippetTab, string>> = {
  postgresql: {
    cli: 'psql -h 127.0.0.1 -p 5433 -U postgres -d postgres',
    env: `# .env
DATABASE_URL="postgresql://postgres@127.0.0.1:5433/postgres?schema=public"
DIRECT_URL="postgresql://postgres@127.0.0.1:5433/postgres"`,
    node: `// Node.js (pg)
import { Pool } from 'pg';

const pool = new Pool({
  host: '127.0.0.1',
  port: 5433,
  user: 'postgres',
  database: 'postgres',
});

const client = await pool.connect();`,
    python: `# Python (psycopg2 / SQLAlchemy)
import psycopg2

conn = psycopg2.connect(
    host="127.0.0.1",
    port=5433,
    user="postgres",
    dbname="postgres"
)

# SQLAlchemy URL: "postgresql://postgres@127.0.0.1:5433/postgres"`,
    go: `// Go (pgx/v5)
package main

import (
\t"context"

\t"github.com/jackc/pgx/v5"
)

func main() {
\t_, _ = pgx.Connect(context.Background(), "postgresql://postgres@127.0.0.1:5433/postgres")
}`,
  },
  redis: {
    cli: 'redis-cli -h 127.0.0.1 -p 6380',
    env: `# .env
REDIS_URL="redis://127.0.0.1:6380"
REDIS_HOST="127.0.0.1"
REDIS_PORT="6380"`,
    node: `// Node.js (ioredis)
import Redis from 'ioredis';

const redis = new Redis('redis://127.0.0.1:6380');

await redis.set('velmora', 'rocks');
const val = await redis.get('velmora');`,
    python: `# Python (redis-py)
import redis

r = redis.from_url("redis://127.0.0.1:6380")
r.set('greeting', 'hello from python')`,
    go: `// Go (go-redis/v9)
package main

import "github.com/redis/go-redis/v9"

func main() {
\t_ = redis.NewClient(&redis.Options{Addr: "127.0.0.1:6380"})
}`,
  },
  mysql: {
    cli: 'mysql -h 127.0.0.1 -P 3307 -u root -D mysql',
    env: `# .env
DATABASE_URL="mysql://root@127.0.0.1:3307/mysql"`,
    node: `// Node.js (mysql2/promise)
import mysql from 'mysql2/promise';

const connection = await mysql.createConnection({
  host: '127.0.0.1',
  port: 3307,
  user: 'root',
  database: 'mysql',
});`,
    python: `# Python (PyMySQL)
import pymysql

conn = pymysql.connect(
    host="127.0.0.1",
    port=3307,
    user="root",
    db="mysql"
)`,
    go: `// Go (go-sql-driver/mysql)
package main

import (
\t"database/sql"

\t_ "github.com/go-sql-driver/mysql"
)

func main() {
\t_, _ = sql.Open("mysql", "root@tcp(127.0.0.1:3307)/mysql")
}`,
  },
};

const SHOWN = { postgresql: PG, redis: REDIS, mysql: MYSQL };

describe('client snippets', () => {
  for (const engine of ['postgresql', 'redis', 'mysql'] as const) {
    for (const tab of SNIPPET_TABS) {
      it(`${engine} ${tab}`, () => {
        expect(snippet(engine, tab, SHOWN[engine])).toBe(GOLDEN[engine][tab]);
      });
    }
  }

  it('MariaDB uses the SQL family snippets', () => {
    expect(engineFamily('mariadb')).toBe('sql');
    const maria = shownConnection({ engine: 'mariadb', port: 3307 }, null);
    for (const tab of SNIPPET_TABS) {
      expect(snippet('mariadb', tab, maria)).toBe(GOLDEN.mysql[tab]);
    }
  });

  it('the Redis command line has no user or database flags', () => {
    expect(snippet('redis', 'cli', REDIS)).not.toMatch(/-u|-U|-d|-D|-n/);
  });

  it('fills in the values it is given, not defaults', () => {
    const odd = { host: '10.1.2.3', port: 15432, user: 'app', database: 'shop', uri: 'U' };
    expect(snippet('postgresql', 'cli', odd)).toBe('psql -h 10.1.2.3 -p 15432 -U app -d shop');
    expect(snippet('mysql', 'go', odd)).toContain('"app@tcp(10.1.2.3:15432)/shop"');
    expect(snippet('redis', 'go', odd)).toContain('Addr: "10.1.2.3:15432"');
  });
});

describe('shown connection values', () => {
  it('builds the URIs from the port when the backend has not answered', () => {
    const cases: [string, number, string][] = [
      ['postgresql', 5433, 'postgresql://postgres@127.0.0.1:5433/postgres'],
      ['redis', 6380, 'redis://127.0.0.1:6380/0'],
      ['mysql', 3307, 'mysql://root@127.0.0.1:3307/mysql'],
      ['mariadb', 3308, 'mysql://root@127.0.0.1:3308/mysql'],
    ];
    for (const [engine, port, uri] of cases) {
      expect(shownConnection({ engine, port }, null).uri).toBe(uri);
    }
  });

  it('takes the default user and database per engine', () => {
    expect(shownConnection({ engine: 'postgresql', port: 1 }, null)).toMatchObject({
      host: '127.0.0.1',
      user: 'postgres',
      database: 'postgres',
    });
    expect(shownConnection({ engine: 'redis', port: 1 }, null)).toMatchObject({
      user: '',
      database: '0',
    });
    expect(shownConnection({ engine: 'mariadb', port: 1 }, null)).toMatchObject({
      user: 'root',
      database: 'mysql',
    });
  });

  it("prefers the backend's values, falling back field by field", () => {
    const shown = shownConnection(
      { engine: 'postgresql', port: 5432 },
      { host: 'localhost', port: 0, user: '', database: 'app', uri: '' },
    );
    expect(shown).toEqual({
      host: 'localhost',
      port: 5432,
      user: 'postgres',
      database: 'app',
      uri: 'postgresql://postgres@localhost:5432/app',
    });
  });

  it('an engine without a user gets a URI without a user part', () => {
    const shown = shownConnection({ engine: 'redis', port: 6390 }, { port: 6391 });
    expect(shown.user).toBe('');
    expect(shown.uri).toBe('redis://127.0.0.1:6391/0');
  });
});
