/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The development server serves the page under the development content-security policy, read
// from the application context where the program keeps it.
function devContentSecurityPolicy(): string {
  const header = readFileSync(
    fileURLToPath(new URL('../src/context/include/tarn/context/context.hpp', import.meta.url)),
    'utf8',
  );
  const declaration = /kDevContentSecurityPolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/.exec(header);
  if (!declaration) throw new Error('the development content-security policy was not found');
  return [...declaration[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
}

export default defineConfig({
  plugins: [react()],
  base: '/',
  // `npm run dev` for a program built with TARN_DEV_SERVER=ON, which loads http://localhost:1420/.
  server: {
    port: 1420,
    strictPort: true,
    host: 'localhost',
    headers: { 'Content-Security-Policy': devContentSecurityPolicy() },
  },
  build: {
    target: 'chrome102',
    outDir: 'dist',
    assetsDir: 'assets',
    // the native side embeds every file; keep scripts and styles as files, never inline
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['test/**/*.test.{ts,tsx}'],
    setupFiles: ['test/setup.ts'],
    // A limit for a stuck test, not a speed check: fake-timer walks through an hour of polls take
    // seconds on a machine busy with the rest of the suite.
    testTimeout: 30_000,
  },
});
