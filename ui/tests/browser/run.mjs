// Browser tests of the built page in demo mode. Serves ui/dist on 127.0.0.1,
// drives Debian's Chromium, keeps a screenshot of every test in test-results/.
// Ends with "N passed, N failed"; exits non-zero on any failure.
//   node tests/browser/run.mjs [--group=NAME] [NAME-FILTER]
// A group (core, settings, demo, chat, calls, admin) runs one part of the
// suite, so ctest can run the parts side by side, each under its own time
// limit. The administration pages (group admin) come from the program that
// KOR_ADMIN_FIXTURE names; without it they are skipped outside their group.
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveDist, launch, MEDIA_ARGS, HANG_MS } from './harness.mjs';
import { tests as flowTests } from './cases.mjs';
import { chatTests } from './chat-cases.mjs';
import { a11yTests } from './a11y-cases.mjs';
import { settingsTests } from './settings-cases.mjs';
import { callTests } from './call-cases.mjs';
import { updateTests } from './update-cases.mjs';
import { demoTests } from './demo-cases.mjs';
import { looksTests } from './looks-cases.mjs';
import { adminTests, startAdminPages } from './admin-cases.mjs';
import { linuxTests } from './linux-cases.mjs';
import { askedAndToldTests } from './asked-and-told-cases.mjs';
import { makeAuditor, preloadAxe } from './a11y.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const uiDir = resolve(here, '..', '..');
const dist = join(uiDir, 'dist');
const results = join(uiDir, 'test-results');
// A test's own limit leaves room for a page load that takes up to HANG_MS.
const TEST_TIMEOUT_MS = Number(process.env.KOR_UI_TEST_TIMEOUT_MS) || HANG_MS + 60_000;
const SUITE_TIMEOUT_MS = 800_000;

const groups = {
  core: [...flowTests, ...a11yTests, ...linuxTests],
  settings: [...settingsTests, ...updateTests],
  demo: [...demoTests, ...looksTests, ...askedAndToldTests],
  chat: chatTests,
  calls: callTests,
  admin: adminTests,
};
const args = process.argv.slice(2);
const groupArg = args.find((a) => a.startsWith('--group='))?.slice('--group='.length);
const only = args.find((a) => !a.startsWith('--group='));
if (groupArg && !groups[groupArg]) {
  console.error(`browser tests: unknown group "${groupArg}" (${Object.keys(groups).join(', ')})`);
  process.exit(1);
}
const selected = groupArg ? groups[groupArg] : Object.values(groups).flat();

const suiteTimer = setTimeout(() => {
  console.error('browser tests: suite time limit reached');
  process.exit(2);
}, SUITE_TIMEOUT_MS);

if (!existsSync(join(dist, 'index.html'))) {
  console.error(`browser tests: ${dist}/index.html is missing; run "npm run build" first`);
  process.exit(1);
}
mkdirSync(results, { recursive: true });

const server = await serveDist(dist);
const browser = await launch();
// The call tests run in a browser of their own, with generated media devices.
let mediaBrowser = null;
// The administration pages run in a browser of their own, against their server.
let admin = null;
let passed = 0;
let failed = 0;

for (const test of selected) {
  if (only && !test.name.includes(only)) continue;
  if (test.admin && !process.env.KOR_ADMIN_FIXTURE && groupArg !== 'admin') {
    console.log(`skip ${test.name}: KOR_ADMIN_FIXTURE is not set`);
    continue;
  }
  if (test.media && !mediaBrowser) mediaBrowser = await launch(MEDIA_ARGS);
  if (test.admin && !admin) {
    const pages = await startAdminPages();
    admin = { pages, browser: await launch([], pages.contextOptions) };
  }
  const page = await (test.admin ? admin.browser : test.media ? mediaBrowser : browser).context.newPage();
  // Waits within a page that is there stay short; a page load is waited
  // for as long as a loaded machine needs (see loadPage for first frames).
  page.setDefaultTimeout(10_000);
  page.setDefaultNavigationTimeout(HANG_MS);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  // axe runs on every screen state the test waits for, and once at its end.
  page.audit = makeAuditor(page);
  await preloadAxe(page);
  const shot = join(results, `${test.name.replace(/[^a-z0-9-]+/gi, '_')}.png`);
  let timer;
  try {
    await Promise.race([
      test.run(page, test.admin ? admin.pages.url : server.url, (label) => page.screenshot({ path: join(results, `${label}.png`) }), test.admin ? admin.pages : undefined),
      new Promise((_, reject) => {
        const limit = Math.max(test.timeoutMs ?? 0, TEST_TIMEOUT_MS);
        timer = setTimeout(() => reject(new Error(`timed out after ${limit} ms`)), limit);
      }),
    ]);
    await page.audit();
    if (pageErrors.length) throw new Error(`page error: ${pageErrors.join('; ')}`);
    passed++;
    console.log(`ok   ${test.name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${test.name}: ${e?.message ?? e}`);
  } finally {
    clearTimeout(timer);
    await page.screenshot({ path: shot }).catch(() => undefined);
    await page.evaluate(() => localStorage.clear()).catch(() => undefined);
    await page.close().catch(() => undefined);
  }
}

await browser.close();
await mediaBrowser?.close();
await admin?.browser.close();
await admin?.pages.close();
await server.close();
clearTimeout(suiteTimer);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
