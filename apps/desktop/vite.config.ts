import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { brandMarks } from './brandMarks.ts';

// The built folder is embedded into lumox-desktop by the native build, which serves it from the
// lumox-app://localhost/ origin: paths stay absolute from "/" and every script gets a source map.
export default defineConfig({
  plugins: [react(), brandMarks()],
  base: '/',
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: true,
    target: 'safari16',
  },
  test: {
    environment: 'jsdom',
    globals: true,
    setupFiles: ['./src/test/setup.ts'],
    // The machine that runs the suite is shared with native builds; a whole-shell test that takes
    // a second alone can take several under that load.
    testTimeout: 20000,
    // The version the native build would pass; the settings page shows it.
    env: { VITE_LUMOX_VERSION: '1.2.3-test' },
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
