// Serves ui/dist on 127.0.0.1 (a free port) and drives Debian's Chromium
// through playwright-core. Nothing is downloaded.
import { createServer } from 'node:http';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join, extname, normalize, sep } from 'node:path';
import { tmpdir } from 'node:os';
import { chromium } from 'playwright-core';

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

export async function serveDist(dist) {
  const server = createServer(async (req, res) => {
    try {
      let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
      if (path.endsWith('/')) path += 'index.html';
      const file = normalize(join(dist, path));
      if (!file.startsWith(dist + sep)) {
        res.writeHead(403).end();
        return;
      }
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch (e) {
      // the page's own files are all there: a failure to read one is told,
      // so that a test failing on it says why
      if (req.url.startsWith('/assets/')) console.log(`     served 404 for ${req.url}: ${e?.code ?? e}`);
      res.writeHead(404).end();
    }
  });
  // The server never closes a kept connection itself: a close that crosses
  // the browser's next request on it can fail that request (a module the page
  // imports, say), which is the test's server failing, not the page.
  server.keepAliveTimeout = 0;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export const CHROMIUM = process.env.KOR_CHROMIUM || '/usr/bin/chromium';

/**
 * How long a page load, or the first frame of a page, may take before it
 * counts as a hang. On a machine busy with the rest of the suite a load
 * takes many times what it takes alone, so this limit is far above any of
 * those: it only ends a page that never comes. The window tests of the app
 * wait for their first frames as long (HANG_LIMIT in app/tests/xvfb/harness).
 */
export const HANG_MS = 180_000;

/** Loads `url` and waits for the page's first frame (its root holds something), each up to HANG_MS. */
export async function loadPage(page, url) {
  await page.goto(url, { timeout: HANG_MS });
  await page.waitForFunction(() => (document.getElementById('root')?.childElementCount ?? 0) > 0, null, { timeout: HANG_MS });
}

/** Launches the browser; `extraArgs` are added to its command line, `options` to its context's. */
export async function launch(extraArgs = [], options = {}) {
  if (!existsSync(CHROMIUM)) throw new Error(`no browser at ${CHROMIUM}`);
  const profile = await mkdtemp(join(tmpdir(), 'kor-ui-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    timeout: HANG_MS,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
      ...extraArgs,
    ],
    viewport: { width: 1280, height: 800 },
    ...options,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => undefined);
      await rm(profile, { recursive: true, force: true }).catch(() => undefined);
    },
  };
}

/** Switches for the call tests: generated camera and microphone, no permission prompt, sound without a gesture. */
export const MEDIA_ARGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
];
