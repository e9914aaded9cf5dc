import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The native build embeds dist/ as it is: every file is referenced relative to
// the page, and nothing is inlined, so each asset stays a file of its own.
export default defineConfig({
  base: './',
  plugins: [react()],
  // `npm run dev`: the page in demo mode, served on this machine only
  server: { host: '127.0.0.1', port: 5173, strictPort: false },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    include: ['tests/unit/**/*.test.ts', 'tests/unit/**/*.test.tsx'],
    environment: 'node',
    testTimeout: 10000,
  },
});
