// Accessibility checks of the browser tests: axe-core run inside the page, and
// small helpers for keyboard-only walks.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

/** Makes axe present in every document the page loads (cheaper than adding it at each check). */
export async function preloadAxe(page) {
  // Only the page's own documents get it; the source is compiled lazily.
  await page.addInitScript({
    content: `if (location.protocol === 'http:') { (function () {\n${AXE_SOURCE}\n})(); }`,
  });
}

/** Runs axe on the page as it stands; throws on any violation, whatever its impact. */
export async function axeCheck(page, label, { colourOnly = false } = {}) {
  const loaded = await page.evaluate(() => typeof window.axe === 'object');
  if (!loaded) await page.addScriptTag({ content: AXE_SOURCE });
  const violations = await page.evaluate(async (colourOnly) => {
    // Animations and transitions would be sampled mid-way (a theme's colours
    // fading in, say): wait until every one that ends has ended. Asking for
    // them brings the styles up to date, so one about to start is counted;
    // on a loaded machine they end later than their duration says.
    const finite = () =>
      document.getAnimations().filter((a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime));
    for (let i = 0; i < 100 && finite().length > 0; i++) {
      await Promise.race([Promise.all(finite().map((a) => a.finished.catch(() => undefined))), new Promise((r) => setTimeout(r, 100))]);
    }
    const options = { resultTypes: ['violations'] };
    if (colourOnly) options.runOnly = { type: 'rule', values: ['color-contrast', 'link-in-text-block'] };
    const result = await window.axe.run(document, options);
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary?.split('\n').slice(1, 2).join(' ').trim()}`),
    }));
  }, colourOnly);
  if (violations.length) {
    const text = violations
      .map((v) => `${v.id} (${v.impact}): ${v.help}\n      ${v.nodes.slice(0, 6).join('\n      ')}`)
      .join('\n    ');
    throw new Error(`axe on ${label}:\n    ${text}`);
  }
}

/** What tells one screen state from another: theme, frame, step, dialog and headings. */
export function screenSignature(page) {
  return page.evaluate(() => {
    const root = document.getElementById('root')?.firstElementChild;
    const texts = (sel) =>
      [...document.querySelectorAll(sel)].map((e) => e.textContent?.trim()).join('|');
    return [
      document.documentElement.dataset.theme ?? '',
      document.documentElement.lang,
      root?.className ?? '',
      document.querySelector('[data-signin-state]')?.getAttribute('data-signin-state') ?? '',
      texts('h1'),
      texts('h2'),
      texts('.kv-modal-title'),
      document.querySelectorAll('form, [role="radiogroup"], .kv-callout, .cl-progress').length,
    ].join('§');
  });
}

/**
 * An auditor that runs axe once per screen state seen during one test. With
 * `themes`, each state is checked in every one of them: the theme changes live
 * (as another window's preference change would) and comes back afterwards.
 */
export function makeAuditor(page, { themes = null } = {}) {
  const seen = new Set();
  const checkOnce = async (colourOnly = false) => {
    const sig = await screenSignature(page);
    if (seen.has(sig)) return;
    seen.add(sig);
    await axeCheck(page, sig.split('§').filter(Boolean).slice(0, 5).join(' / '), { colourOnly });
  };
  return async function audit() {
    if (!themes) return checkOnce();
    // Every rule in the theme in force; in the other themes only the colour
    // rules, the only ones a theme can change.
    const before = await page.evaluate(() => document.documentElement.dataset.theme);
    await checkOnce();
    for (const theme of themes) {
      if (theme === before) continue;
      await setTheme(page, theme);
      await checkOnce(true);
    }
    await setTheme(page, before);
  };
}

/** Changes the theme of a page in demo mode without reloading it. */
export async function setTheme(page, theme) {
  await page.evaluate((t) => window.korDemoEmit('prefs-changed', { theme: t }), theme);
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}

/** The element that has the focus, described for messages. */
export function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    const name = e.getAttribute('aria-label') || e.labels?.[0]?.textContent || e.textContent || '';
    return `${e.tagName.toLowerCase()}${e.getAttribute('role') ? `[role=${e.getAttribute('role')}]` : ''} "${name.trim().slice(0, 60)}"`;
  });
}

/**
 * The focus ring of the focused element: its outline, and the outline's
 * contrast against the background behind it (the nearest ancestor with one).
 */
export function focusRing(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return null;
    const rgb = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    let behind = e.parentElement;
    let bg = null;
    while (behind) {
      const c = rgb(getComputedStyle(behind).backgroundColor);
      if (c.length >= 3 && (c.length < 4 || c[3] > 0.9)) {
        bg = c;
        break;
      }
      behind = behind.parentElement;
    }
    bg = bg ?? rgb(getComputedStyle(document.body).backgroundColor);
    const style = getComputedStyle(e);
    const ring = rgb(style.outlineColor);
    const [a, b] = [lum(ring), lum(bg)];
    return {
      style: style.outlineStyle,
      width: parseFloat(style.outlineWidth),
      ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05),
    };
  });
}

/**
 * Starts recording what the page's live regions hold whenever their content
 * changes: each change gives the region's text, its role and whether it sits
 * inside an element matching `within` (see `liveRecords`).
 */
export function recordLiveRegions(page) {
  return page.evaluate(() => {
    const LIVE = '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"]';
    window.__korLive = [];
    window.__korLiveObserver?.disconnect();
    window.__korLiveObserver = new MutationObserver((mutations) => {
      const regions = new Set();
      for (const m of mutations) {
        const node = m.target.nodeType === Node.ELEMENT_NODE ? m.target : m.target.parentElement;
        const region = node?.closest(LIVE);
        if (region) regions.add(region);
      }
      for (const region of regions) {
        window.__korLive.push({ at: Date.now(), region, text: region.textContent.trim() });
      }
    });
    window.__korLiveObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

/** What the live regions held at each change since `recordLiveRegions`; `within` marks those inside such an element. */
export function liveRecords(page, within = null) {
  return page.evaluate(
    (sel) => window.__korLive.map((r) => ({ at: r.at, text: r.text, within: sel ? !!r.region.closest(sel) : false })),
    within,
  );
}
