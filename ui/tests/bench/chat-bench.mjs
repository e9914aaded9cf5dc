// The chat screen under load, in Debian's Chromium against the demo backend:
// typing, scrolling, mounted DOM and sending with a 5 000-message channel,
// each against a reference measured in the same run (alternate rounds,
// medians). Ends with one "goal <name>: <value>" line per goal.
//   node tests/bench/chat-bench.mjs
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveDist, launch } from '../browser/harness.mjs';
import { collectKeyLatency } from '../browser/latency.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(resolve(here, '..', '..'), 'dist');
const LONG = 5000;
const ROUNDS = 5;
const SEND_ROUNDS = 3;
const SENDS = 100;
const TEXT = 'The window stays responsive with a long history.';
// Long frames are told from the times that requestAnimationFrame hands its
// callbacks: the start of the frame, taken on the display's vsync, not the
// time the callback happened to run, so a frame drawn on time is one vsync
// period after the previous one and a frame that missed its vsync is two or
// more. The period is measured at rest before scrolling; a gap longer than the
// period plus FRAME_TOLERANCE_MS is a frame that was not drawn in its budget.
const FRAME_TOLERANCE_MS = 2;
const REST_FRAMES = 120;
const SCROLL_STEP_PX = 240;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

/** Opens the demo chat with a "history" channel of `count` messages, at its newest message. */
async function openHistory(browser, base, count) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(60_000);
  await page.goto(`${base}index.html?demo=chat&history=${count}`);
  await page.locator('.cl-conv', { has: page.locator('.cl-conv-label', { hasText: /^history$/ }) }).click();
  await page.locator('h2', { hasText: /^history$/ }).waitFor();
  await page.locator(`.cl-msg-text`, { hasText: `message ${count}` }).first().waitFor();
  await collectKeyLatency(page);
  return page;
}

/** Median key-to-next-frame time of typing TEXT into the composer. */
async function typingMs(page) {
  await page.bringToFront();
  const box = page.getByRole('textbox', { name: 'Message', exact: true });
  await box.click();
  await box.fill('');
  await page.evaluate(() => (window.__lat = []));
  await page.keyboard.type(TEXT, { delay: 20 });
  await page.waitForTimeout(150);
  const lat = await page.evaluate(() => window.__lat);
  await box.fill('');
  return median(lat);
}

/**
 * Scrolls from the newest message to the first (the list asks for older pages
 * on the way) and back; the vsync period at rest, frame gaps and DOM size at the top.
 */
async function scrollThrough(page) {
  await page.bringToFront();
  return page.evaluate(async ([step, restFrames]) => {
    const list = document.querySelector('.cl-messages');
    const rest = await new Promise((done) => {
      const seen = [];
      let previous = null;
      const frame = (now) => {
        if (previous !== null) seen.push(now - previous);
        previous = now;
        if (seen.length < restFrames) requestAnimationFrame(frame);
        else done(seen);
      };
      requestAnimationFrame(frame);
    });
    const gaps = [];
    let last = null;
    const pass = (down) =>
      new Promise((done) => {
        const frame = (now) => {
          if (last !== null) gaps.push(now - last);
          last = now;
          const before = list.scrollTop;
          list.scrollTop = before + (down ? step : -step);
          // going up, the top of the rows held is not the end: older pages come in front as it is reached
          const end = down
            ? list.scrollTop + list.clientHeight >= list.scrollHeight - 1
            : list.scrollTop <= 0 && !!document.querySelector('.cl-conv-start');
          if (end && Math.abs(list.scrollTop - before) < 1) done();
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
    await pass(false);
    const nodes = document.getElementsByTagName('*').length;
    const first = !!document.querySelector('.cl-conv-start');
    last = null;
    await pass(true);
    return { rest, gaps, nodes, first };
  }, [SCROLL_STEP_PX, REST_FRAMES]);
}

/** Sends SENDS messages one after the other through the composer; ms for all of them. */
async function sendMs(page, hideList, tag) {
  await page.bringToFront();
  return page.evaluate(
    async ([n, hideList, tag]) => {
      const style = document.createElement('style');
      style.textContent = '.cl-messages { display: none !important; }';
      if (hideList) document.head.append(style);
      const area = document.querySelector('.cl-composer-area');
      const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
      const preview = () =>
        [...document.querySelectorAll('.cl-conv')].find((c) => c.querySelector('.cl-conv-label')?.textContent === 'history')
          ?.querySelector('.cl-conv-last')?.textContent ?? '';
      const lastRow = () => {
        const rows = document.querySelectorAll('.cl-msg-text');
        return rows.length ? rows[rows.length - 1].textContent : '';
      };
      const t0 = performance.now();
      for (let i = 1; i <= n; i++) {
        const text = `${tag} ${i}`;
        area.focus();
        setValue.call(area, text);
        area.dispatchEvent(new Event('input', { bubbles: true }));
        area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
        await new Promise((done) => {
          const look = () =>
            preview().endsWith(text) && (hideList || lastRow() === text) ? done() : requestAnimationFrame(look);
          look();
        });
      }
      const ms = performance.now() - t0;
      style.remove();
      return ms;
    },
    [SENDS, hideList, tag],
  );
}

if (!existsSync(join(dist, 'index.html'))) {
  console.error(`chat bench: ${dist}/index.html is missing; build the front end first`);
  process.exit(1);
}
const server = await serveDist(dist);
const browser = await launch();
try {
  const long = await openHistory(browser, server.url, LONG);
  const short = await openHistory(browser, server.url, 1);

  const scroll = await scrollThrough(long);
  if (!scroll.first) throw new Error('the first message was not reached');
  const period = median(scroll.rest);
  const longFrames = scroll.gaps.filter((g) => g > period + FRAME_TOLERANCE_MS).length;
  const longPercent = (100 * longFrames) / Math.max(1, scroll.gaps.length);
  console.log(
    `  scrolling through ${LONG} messages: ${scroll.gaps.length} frames, ${longFrames} over one vsync period (${period.toFixed(1)} ms) + ${FRAME_TOLERANCE_MS} ms, median gap ${median(scroll.gaps).toFixed(1)} ms`,
  );
  console.log(`  DOM nodes at the first message: ${scroll.nodes}`);

  const typedLong = [];
  const typedShort = [];
  for (let r = 0; r < ROUNDS; r++) {
    typedLong.push(await typingMs(long));
    typedShort.push(await typingMs(short));
  }
  const typingRatio = median(typedLong) / median(typedShort);
  console.log(
    `  typing, key to next frame (median of rounds): ${median(typedLong).toFixed(2)} ms with ${LONG} messages, ${median(typedShort).toFixed(2)} ms with 1`,
  );

  const shown = [];
  const hidden = [];
  for (let r = 0; r < SEND_ROUNDS; r++) {
    shown.push(await sendMs(long, false, `shown-${r}`));
    hidden.push(await sendMs(long, true, `hidden-${r}`));
  }
  const sendRatio = median(shown) / median(hidden);
  console.log(
    `  sending ${SENDS} messages in a row: ${median(shown).toFixed(0)} ms with the list, ${median(hidden).toFixed(0)} ms with the list not rendered`,
  );

  console.log(`goal chat-typing-5000-vs-1: ${typingRatio.toFixed(2)}`);
  console.log(`goal chat-scroll-long-frames: ${longPercent.toFixed(1)}`);
  console.log(`goal chat-dom-nodes-5000: ${scroll.nodes}`);
  console.log(`goal chat-send-100: ${sendRatio.toFixed(2)}`);
} finally {
  await browser.close();
  await server.close();
}
