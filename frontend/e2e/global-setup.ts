// Serves the built app with `vite preview` on 127.0.0.1 and a free port for
// the browser tests.
import { existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { resolve } from 'node:path';
import { preview, type PreviewServer } from 'vite';
import type { TestProject } from 'vitest/node';

declare module 'vitest' {
  export interface ProvidedContext {
    baseURL: string;
  }
}

function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      server.close(() => ok(port));
    });
  });
}

let server: PreviewServer | undefined;

export async function setup(project: TestProject) {
  const root = resolve(import.meta.dirname, '..');
  if (!existsSync(resolve(root, 'dist/index.html'))) {
    throw new Error('browser tests need the built app: run `npm run build` first');
  }
  // A port found free can be taken before we bind it; try a few.
  let lastError: unknown;
  for (let attempt = 0; attempt < 5 && !server; attempt++) {
    const port = await freePort();
    try {
      server = await preview({
        root,
        logLevel: 'warn',
        preview: { host: '127.0.0.1', port, strictPort: true, open: false },
      });
      project.provide('baseURL', `http://127.0.0.1:${port}`);
    } catch (err) {
      lastError = err;
    }
  }
  if (!server) throw lastError;
}

export async function teardown() {
  await server?.close();
}
