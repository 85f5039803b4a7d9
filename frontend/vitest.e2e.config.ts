import { defineConfig } from 'vitest/config';

// Browser tests: the built app under `vite preview`, driven in Debian's
// chromium through playwright-core (see e2e/global-setup.ts).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    globalSetup: ['e2e/global-setup.ts'],
    // Each test takes seconds, but with a whole CI build beside it every round
    // trip to the browser can take half a second.
    testTimeout: 90_000,
    hookTimeout: 30_000,
  },
});
