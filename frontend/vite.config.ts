import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The dev server injects inline scripts (React refresh) and inline styles (CSS
// hot reload) that the page's strict Content-Security-Policy would block. Only
// `vite` (serve) loosens it; the built page keeps the strict policy.
function devCsp(): Plugin {
  return {
    name: 'velmora-dev-csp',
    apply: 'serve',
    transformIndexHtml(html) {
      return html
        .replace("script-src 'self'", "script-src 'self' 'unsafe-inline'")
        .replace("style-src 'self'", "style-src 'self' 'unsafe-inline'")
        .replace("connect-src 'self'", "connect-src 'self' ws: http:");
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), devCsp()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Inlined assets would become data: URLs, which the policy refuses for
    // fonts and images; every asset stays a file of the app's own origin.
    assetsInlineLimit: 0,
    sourcemap: false,
    target: 'es2022',
  },
});
