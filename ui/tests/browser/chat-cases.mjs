// Browser flows of the chat screen in demo mode, and the long-history figures
// measured against a stand-in shell bridge.
import { open, see, gone, check, equal, button, emit } from './cases.mjs';
import { installFakeShell, bigHistory, addDirectTwice, addConversationNoLongerIn } from './fake-shell.mjs';
import { HANG_MS, loadPage } from './harness.mjs';
import { axeCheck, focused, focusRing, liveRecords, recordLiveRegions, setTheme } from './a11y.mjs';
import { collectKeyLatency } from './latency.mjs';

/** Opens the signed-in demo chat with the given preferences and switches. */
async function openChat(page, base, { prefs, query = '' } = {}) {
  await open(page, base, `?demo=chat${query}`);
  if (prefs) {
    await page.evaluate((p) => localStorage.setItem('korvale.prefs', JSON.stringify(p)), prefs);
    await open(page, base, `?demo=chat${query}`);
  }
  await page.locator('.cl-chat').waitFor();
  await page.locator('.cl-msg').first().waitFor();
}

const row = (page, text) => page.locator('.cl-msg', { hasText: text }).last();
/** Opens the stand-in shell's conversation of `count` messages at its newest one. */
async function openLongHistory(page, base, count, options = {}) {
  await installFakeShell(page, bigHistory(count, options));
  await page.goto('about:blank');
  await loadPage(page, `${base}index.html`);
  await page.locator('.cl-conv', { hasText: 'Long history' }).click();
  await page.locator(`#msg-m${count}`).waitFor();
}
/** Waits until the window's status region has read out `texts`, in this order, last. */
async function announced(page, texts, what) {
  await page
    .waitForFunction((want) => {
      const said = [...document.querySelectorAll('.kv-sr-only[role="status"] > *')].map((e) => e.textContent);
      return said.slice(-want.length).join('\n') === want.join('\n');
    }, texts, { timeout: 5000 })
    .catch(async () => {
      const said = await page.evaluate(() => [...document.querySelectorAll('.kv-sr-only[role="status"] > *')].map((e) => e.textContent));
      throw new Error(`${what}: read out ${JSON.stringify(said)}, not ${JSON.stringify(texts)}`);
    });
}
const composer = (page) => page.getByRole('textbox', { name: 'Message', exact: true });

export const chatTests = [
  {
    name: 'chat-send-edit-react-delete',
    async run(page, base, shot) {
      await openChat(page, base);
      await equal(page.locator('h2', { hasText: 'Hugo Bernard' }).count(), 1, 'first conversation opened');
      // names people choose keep their direction to themselves
      for (const name of ['.cl-conv-label', '.cl-pane-heading h2']) {
        await equal(page.locator(name).first().evaluate((el) => getComputedStyle(el).unicodeBidi), 'isolate', name);
      }
      const box = composer(page);
      check(await button(page, 'Send').isDisabled(), 'send enabled with an empty text');
      await box.fill('   \n ');
      await box.press('Enter');
      check(await button(page, 'Send').isDisabled(), 'send enabled with blanks only');
      await box.fill('  Notes are in the shared folder.  ');
      await box.press('Enter');
      await row(page, 'Notes are in the shared folder.').waitFor();
      const mine = page.locator(`[id="${await row(page, 'Notes are in the shared folder.').getAttribute('id')}"]`);
      await equal(box.inputValue(), '', 'composer cleared');
      await equal(mine.locator('.cl-receipt').getAttribute('aria-label'), 'Sent', 'receipt of a new message');

      // edit in place: Escape cancels, Enter saves the trimmed text
      await mine.hover();
      await mine.getByRole('button', { name: 'Edit' }).click();
      const editor = mine.getByRole('textbox', { name: 'Edit' });
      await editor.fill('Notes are in the shared folder, section 3.');
      await editor.press('Escape');
      await gone(page, 'Enter to save · Escape to cancel');
      await mine.hover();
      await mine.getByRole('button', { name: 'Edit' }).click();
      await editor.fill('Notes are in the shared folder, section 3.  ');
      await editor.press('Enter');
      const edited = mine;
      await edited.getByText('Notes are in the shared folder, section 3.').waitFor();
      await edited.getByText('(edited)').waitFor();

      // react from the keyboard: the toolbar shows while it holds the focus
      await edited.hover();
      await page.mouse.move(0, 0);
      await edited.getByRole('button', { name: 'Add a reaction' }).focus();
      await equal(
        edited.locator('.cl-msg-actions').evaluate((el) => getComputedStyle(el).opacity),
        '1',
        'toolbar shown with the focus inside',
      );
      check(
        await page.evaluate(() => {
          const s = getComputedStyle(document.activeElement);
          return s.boxShadow !== 'none' || (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2);
        }),
        'no visible focus on the reaction button',
      );
      await page.keyboard.press('Enter');
      // the picker takes the focus; the arrows move along it and back
      await equal(page.evaluate(() => document.activeElement?.textContent), '👍', 'focus in the picker');
      await axeCheck(page, 'emoji picker');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('Enter');
      const chip = edited.locator('.cl-reaction');
      await chip.waitFor();
      await equal(chip.getAttribute('aria-pressed'), 'true', 'own reaction');
      await equal(page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Add a reaction', 'focus back');
      await equal(chip.textContent(), '👍1', 'reaction chip');
      await equal(chip.getAttribute('aria-label'), '👍 1 from Camille Martin', 'reaction chip named by emoji and people');
      await chip.click();
      await chip.waitFor({ state: 'detached' });
      // the other user's reaction on an own message lists them by name
      await equal(
        row(page, 'budget section').locator('.cl-reaction').getAttribute('title'),
        'Hugo Bernard',
        'reaction tooltip',
      );
      await shot('chat-edit-react');

      // delete after confirmation
      await edited.hover();
      await edited.getByRole('button', { name: 'Delete' }).click();
      await see(page, 'Delete this message?');
      // the button's tooltip does not stay over its confirmation
      await equal(edited.locator('.cl-msg-actions button[aria-label="Delete"]').getAttribute('title'), null, 'Delete tooltip while confirming');
      await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
      await mine.getByText('Message deleted').waitFor();
      await equal(
        page.locator('.cl-conv', { hasText: 'Hugo Bernard' }).locator('.cl-conv-last').textContent(),
        'Message deleted',
        'list preview of a deleted message',
      );
      await equal(mine.locator('.cl-msg-actions, .cl-reactions, .cl-edited').count(), 0, 'a deleted message offers nothing');

      // a lifetime chosen from the keyboard travels with the next message
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).click();
      await see(page, 'Could you approve the enrollment');
      await button(page, 'Disappearing messages').click();
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await equal(box.getAttribute('placeholder'), 'Disappearing message (1 h)', 'placeholder with a lifetime');
      await equal(page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Disappearing messages', 'focus back');
      await box.fill('This one goes away');
      await box.press('Enter');
      await row(page, 'This one goes away').getByText('disappears in 60 min').waitFor();
      await page.locator('.cl-conv', { hasText: 'Hugo Bernard' }).click();
      await equal(box.getAttribute('placeholder'), 'Message Hugo Bernard', 'lifetime reset in another conversation');
    },
  },
  {
    name: 'chat-file-transfer-and-preview',
    async run(page, base, shot) {
      await openChat(page, base);
      await button(page, 'Attach files').click();
      const chip = page.locator('.cl-staged-file', { hasText: 'Budget-2026-draft.pdf' });
      await chip.waitFor();
      await composer(page).fill('The draft budget');
      // transfer events drive the chip's bar while the file is sent: the
      // page itself notes every value the bar takes (asking from here
      // between them misses some on a loaded machine)
      await page.evaluate(() => {
        const seen = (window.__barValues = []);
        const note = (el) => {
          const v = el.getAttribute?.('aria-valuenow');
          if (v && el.closest?.('.cl-staged-file')) seen.push(v);
        };
        new MutationObserver((records) => {
          for (const r of records) {
            if (r.type === 'attributes') note(r.target);
            for (const n of r.addedNodes) {
              if (n.nodeType !== 1) continue;
              note(n);
              n.querySelectorAll('[aria-valuenow]').forEach(note);
            }
          }
        }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-valuenow'] });
      });
      await button(page, 'Send').click();
      await chip.waitFor({ state: 'detached', timeout: HANG_MS });
      const seen = new Set(await page.evaluate(() => window.__barValues));
      check(seen.size >= 2, `transfer progress seen as ${[...seen].join(', ')}`);
      const sent = row(page, 'The draft budget');
      await sent.locator('.cl-file', { hasText: 'Budget-2026-draft.pdf' }).waitFor();
      await equal(sent.locator('.cl-file-size').textContent(), '403 KB', 'size of the sent file');

      // the picture message: preview, enlarged view, save
      const thumb = page.getByRole('button', { name: 'Open weekly-teams.png' });
      await thumb.locator('img').waitFor();
      await thumb.click();
      const dialog = page.getByRole('dialog');
      await dialog.locator('img.cl-file-full').waitFor();
      await shot('chat-picture-preview');
      await dialog.getByRole('button', { name: 'Save', exact: true }).click();
      await see(page, 'Saved: /home/camille/Downloads/Atlas-report-v3.pdf');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    },
  },
  {
    name: 'chat-search-jumps-to-message',
    async run(page, base, shot) {
      await openChat(page, base);
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).click();
      await see(page, 'Could you approve the enrollment');
      const search = page.getByRole('searchbox', { name: 'Search' });
      await search.fill('r');
      await page.waitForTimeout(300);
      await equal(page.locator('.cl-hit').count(), 0, 'no message search for one letter');
      await search.fill('REMINDER');
      const hit = page.locator('.cl-hit', { hasText: '#atlas-launch' });
      await hit.waitFor();
      await equal(hit.locator('mark').first().textContent(), 'Reminder', 'marked match');
      await hit.click();
      await page.locator('h2', { hasText: 'atlas-launch' }).waitFor();
      const flashed = page.locator('.cl-msg.flash', { hasText: 'Reminder: the launch review' });
      await flashed.waitFor();
      await shot('chat-search-highlight');
      await flashed.waitFor({ state: 'detached', timeout: 4000 });
      await see(page, 'A call is in progress here');
      await see(page, '3 participants');
    },
  },
  {
    name: 'chat-HitContrast-while-highlighted-in-every-theme',
    async run(page, base) {
      await openChat(page, base);
      const search = page.getByRole('searchbox', { name: 'Search' });
      const flashed = page.locator('.cl-msg.flash', { hasText: 'the budget section needs another pass' });
      const lowest = [];
      for (const theme of ['blackdark', 'midnight', 'light', 'pearl']) {
        await setTheme(page, theme);
        // measured once the highlight has faded in, while it lasts (on a
        // loaded machine it may be over first: the hit is then shown again)
        let low = null;
        for (let attempt = 0; attempt < 3 && low === null; attempt++) {
          await search.fill('budget section');
          await page.locator('.cl-hit', { hasText: 'Hugo Bernard' }).click();
          await flashed.waitFor();
          low = await flashed.evaluate(async (row) => {
            const finite = () =>
              document.getAnimations().filter((a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime));
            for (let i = 0; i < 20 && finite().length > 0; i++) {
              await Promise.race([Promise.all(finite().map((a) => a.finished.catch(() => undefined))), new Promise((r) => setTimeout(r, 100))]);
            }
            if (!row.classList.contains('flash')) return null;
            const parse = (c) => {
              const srgb = c.match(/^color\(srgb ([^)]+)\)/);
              const p = (srgb ? srgb[1] : (c.match(/^rgba?\(([^)]+)\)/) ?? [, ''])[1]).split(/[\s,/]+/).filter(Boolean).map(Number);
              if (p.length < 3) return [0, 0, 0, 0];
              return srgb ? [p[0] * 255, p[1] * 255, p[2] * 255, p[3] ?? 1] : [p[0], p[1], p[2], p[3] ?? 1];
            };
            const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3]));
            const behind = (e) => {
              const layers = [];
              for (let n = e; n; n = n.parentElement) layers.push(parse(getComputedStyle(n).backgroundColor));
              let colour = [255, 255, 255];
              for (const layer of layers.reverse()) colour = over(layer, colour);
              return colour;
            };
            const lum = (c) => {
              const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
              return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
            };
            const found = [];
            for (const e of [row, ...row.querySelectorAll('*')]) {
              if (![...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && /[\p{L}\p{N}()]/u.test(n.textContent))) continue;
              const bg = behind(e);
              const fg = over(parse(getComputedStyle(e).color), bg);
              const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
              found.push({ text: e.textContent.trim().slice(0, 30), ratio: (a + 0.05) / (b + 0.05) });
            }
            return found;
          });
          await flashed.waitFor({ state: 'detached', timeout: 4000 });
        }
        check(low !== null, `the highlight in ${theme} was over before it was measured`);
        check(low.length >= 4, `texts of the highlighted row in ${theme}: ${JSON.stringify(low)}`);
        const under = low.filter((x) => x.ratio < 4.5).map((x) => `"${x.text}" ${x.ratio.toFixed(2)}:1`);
        check(under.length === 0, `under 4.5:1 while highlighted in ${theme}: ${under.join(', ')}`);
        lowest.push(`${theme} ${Math.min(...low.map((x) => x.ratio)).toFixed(2)}:1`);
      }
      console.log(`     lowest contrast of a highlighted row: ${lowest.join(', ')}`);
    },
  },
  {
    name: 'chat-new-conversation',
    async run(page, base, shot) {
      await openChat(page, base);
      await button(page, 'New conversation').click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText('Léa Moreau').waitFor();
      await equal(dialog.locator('.cl-person', { hasText: 'Léa Moreau' }).locator('.cl-dot-away').count(), 1, 'presence dot');
      await equal(
        dialog.locator('.cl-person', { hasText: 'Nina Laurent' }).locator('.kv-hint').textContent(),
        '@nina.laurent · Engineering',
        'detail line',
      );
      const start = button(dialog, 'Start the conversation');
      check(await start.isDisabled(), 'start enabled with nobody chosen');
      await dialog.getByRole('radio', { name: 'Channel' }).click();
      await equal(page.evaluate(() => document.activeElement?.classList.contains('cl-new-name')), true, 'name focused');
      await dialog.getByLabel('Channel name').fill('   ');
      check(await button(dialog, 'Create the channel').isDisabled(), 'create enabled with a blank name');
      await dialog.getByRole('radio', { name: 'Direct message' }).click();
      await dialog.locator('.cl-person', { hasText: 'Hugo Bernard' }).click();
      await dialog.locator('.cl-person', { hasText: 'Nina Laurent' }).click();
      await equal(dialog.locator('.cl-person[aria-pressed="true"]').count(), 1, 'one person in direct mode');
      await shot('chat-new-conversation');
      await start.click();
      await dialog.waitFor({ state: 'detached' });
      await page.locator('h2', { hasText: 'atlas-launch' }).waitFor();
    },
  },
  {
    // "Start the conversation" leaves the user in the new conversation's
    // composer: what they type at once is the first message, not a keystroke
    // on the button that opened the dialog.
    name: 'chat-FocusAfterNewConversation',
    async run(page, base) {
      await openChat(page, base);
      await button(page, 'New conversation').focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog');
      await dialog.locator('.cl-person', { hasText: 'Nina Laurent' }).click();
      await button(dialog, 'Start the conversation').focus();
      await page.keyboard.press('Enter');
      await dialog.waitFor({ state: 'detached' });
      await page.keyboard.type(' Hello, straight away');
      await equal(page.getByRole('dialog').count(), 0, 'dialog opened again');
      await page.locator('h2', { hasText: 'atlas-launch' }).waitFor();
      await equal(composer(page).inputValue(), ' Hello, straight away', 'text in the composer');
      await equal(
        page.evaluate(() => document.activeElement?.classList.contains('cl-composer-area')),
        true,
        'focus in the composer',
      );
    },
  },
  {
    // A line typed while the new conversation is still being made (the
    // dialog busy, the focus on its button) and sent with Enter is not lost:
    // it lands in the new conversation and is sent there.
    name: 'chat-RaceKeepsEveryWord-typed-while-starting',
    async run(page, base) {
      await openChat(page, base, { query: '&slowstart' });
      await button(page, 'New conversation').click();
      const dialog = page.getByRole('dialog');
      await dialog.locator('.cl-person', { hasText: 'Nina Laurent' }).click();
      await button(dialog, 'Start the conversation').focus();
      await page.keyboard.press('Enter');
      await page.keyboard.type('Typed at once');
      await page.keyboard.press('Enter');
      await equal(page.getByRole('dialog').count(), 1, 'the dialog still making the conversation');
      await dialog.waitFor({ state: 'detached' });
      await page.locator('.cl-msg .cl-msg-text', { hasText: 'Typed at once' }).waitFor();
      await equal(composer(page).inputValue(), '', 'the composer after the send');
    },
  },
  {
    name: 'chat-presence',
    async run(page, base) {
      await openChat(page, base);
      await page.locator('.cl-conv', { hasText: 'Hugo Bernard' }).locator('.cl-dot-available').waitFor();
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).locator('.cl-dot-in_call').waitFor();
      await see(page, 'Available');
      // the state is named beside the dot, not told by colour alone
      await page.locator('.cl-conv', { hasText: 'Hugo Bernard' }).getByRole('img', { name: 'Available' }).waitFor();
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).getByRole('img', { name: 'In a call' }).waitFor();
      await button(page, 'New conversation').click();
      await page.getByRole('dialog').locator('.cl-person', { hasText: 'Léa Moreau' }).getByRole('img', { name: 'Away' }).waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      const me = button(page, 'Account');
      await me.locator('.cl-dot-available').waitFor();
      await me.click();
      // the bar of "Do not disturb" is drawn inside its dot: the dot is the bar's containing block
      const loose = await page.locator('.cl-menu .cl-dot-dnd').evaluate((dot) => getComputedStyle(dot).position === 'static');
      check(!loose, 'the do-not-disturb bar is placed against the menu, not its dot');
      await page.getByRole('menuitemradio', { name: 'Away' }).click();
      await me.locator('.cl-dot-away').waitFor();
      await me.click();
      await equal(page.getByRole('menuitemradio', { name: 'Away' }).getAttribute('aria-checked'), 'true', 'chosen status');
      await page.getByRole('menuitemradio', { name: 'Appear offline' }).click();
      await me.locator('.cl-dot-offline').waitFor();
      await me.click();
      await page.keyboard.press('Escape');
      await page.getByRole('menu').waitFor({ state: 'detached' });
      await equal(page.evaluate(() => document.activeElement?.classList.contains('cl-me')), true, 'focus back on the button');
      // the narrow layout shows the list or the pane
      await page.setViewportSize({ width: 700, height: 800 });
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).click();
      check(!(await page.locator('.cl-side').isVisible()), 'list shown beside the pane at 700 px');
      await button(page, 'Conversations').click();
      await page.locator('.cl-side').waitFor();
      check(!(await page.locator('.cl-pane').isVisible()), 'pane shown beside the list at 700 px');
    },
  },
  {
    name: 'chat-watermark-light-compact',
    async run(page, base, shot) {
      await openChat(page, base, { prefs: { theme: 'light', compact_mode: true }, query: '&watermark' });
      const mark = page.locator('.cl-watermark');
      await mark.waitFor({ state: 'attached' });
      const image = await mark.evaluate((el) => getComputedStyle(el).backgroundImage);
      check(image.includes('data:image/svg+xml'), 'watermark picture');
      check(decodeURIComponent(image).includes('fill="#000000"'), 'dark text on the light theme');
      check(decodeURIComponent(image).includes('Camille Martin · LAPTOP-CAMILLE'), 'names in the watermark');
      await equal(mark.evaluate((el) => getComputedStyle(el).pointerEvents), 'none', 'watermark lets the pointer through');
      await shot('chat-light-compact-watermark');
      await emit(page, 'prefs-changed', { theme: 'midnight' });
      await page.waitForFunction(() =>
        decodeURIComponent(getComputedStyle(document.querySelector('.cl-watermark')).backgroundImage).includes('#ffffff'),
      );
    },
  },
  {
    name: 'chat-events-offline-call-signed-out',
    async run(page, base, shot) {
      await openChat(page, base);
      await emit(page, 'connection', 'the server does not answer');
      await see(page, 'Connection lost — reconnecting through the tunnel…');
      await see(page, 'Reconnecting…');
      await emit(page, 'connection', 'online');
      await gone(page, 'Connection lost');
      await emit(page, 'history-status', { restored: 0 });
      await emit(page, 'history-status', { restored: 12 });
      await see(page, 'History restored: 12 messages.');
      await equal(page.getByText('History restored').count(), 1, 'one toast');

      await page.locator('.cl-conv', { hasText: 'atlas-launch' }).click();
      await see(page, 'A call is in progress here');
      await emit(page, 'call-state', { conversation: 'c2', title: 'ignored', status: 'connected', others: 2, since: Date.now() - 65_000 });
      const banner = page.locator('.cl-call', { has: button(page, 'Show the call') });
      await banner.waitFor();
      await equal(banner.locator('strong').textContent(), 'atlas-launch', 'title from the conversation list');
      check((await banner.textContent()).includes('2 participants · 1:0'), 'status and duration');
      await gone(page, 'A call is in progress here');
      check(await button(page, 'Call').isDisabled(), 'call button enabled during a call');
      await shot('chat-call-banner');
      await emit(page, 'call-state', null);
      await banner.waitFor({ state: 'detached' });
      await see(page, 'A call is in progress here');

      // files dropped on the window join the open conversation's staged list
      await emit(page, 'files-drag', true);
      await see(page, 'Drop to send to atlas-launch');
      await emit(page, 'files-dropped', [{ id: 's900', name: 'minutes.txt', size: 900, mime: 'text/plain' }]);
      await gone(page, 'Drop to send to');
      await page.locator('.cl-staged-file', { hasText: 'minutes.txt' }).waitFor();

      await emit(page, 'signed-out', 'session_expired');
      await see(page, 'Welcome back, Camille Martin');
    },
  },
  {
    name: 'chat-new-device-notice-walked-from-the-keyboard',
    async run(page, base, shot) {
      await openChat(page, base, { query: '&keychange' });
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).click();
      await see(page, 'The security key of a device of Nina Laurent changed.');
      await see(page, 'Nina Laurent has a new device in this conversation.');
      await equal(row(page, 'Sent from the train').locator('.cl-unverified').count(), 1, 'mark under the new key');
      await equal(row(page, 'approve the enrollment').locator('.cl-unverified').count(), 0, 'no mark before the change');
      const notice = page.getByRole('region', { name: 'Check these devices before writing here' });
      await notice.waitFor();
      // Each held device with its member, where it stands and its fingerprint.
      // Names people choose are isolated in the text: compare without the marks.
      const plain = (text) => (text ?? '').replace(/[\u2066-\u2069]/g, '');
      const named = (device) => ({ hasText: new RegExp(`device “\u2068${device}\u2069”`) });
      const line = (device) => notice.locator('li').filter(named(device));
      await line('laptop').waitFor();
      await equal(
        line('laptop').locator('.cl-device-name').textContent().then(plain),
        'Nina Laurent · device “laptop”',
        'laptop named',
      );
      check((await line('laptop').textContent()).includes('New device, seen'), 'laptop shown as new');
      check((await line('phone').textContent()).includes('New key, seen'), 'phone shown under a new key');
      const laptopPrint = await line('laptop').locator('.cl-fingerprint').textContent();
      check(/^\d{5}( \d{5}){5}$/.test(laptopPrint), `fingerprint in groups: ${laptopPrint}`);
      await equal(
        line('laptop').locator('.cl-fingerprint').getAttribute('aria-label'),
        laptopPrint.split(' ').join(', '),
        'fingerprint read group by group',
      );
      await axeCheck(page, 'held devices notice');
      await shot('chat-new-device-notice');

      // Sending is refused with the reason while a device is held.
      const box = composer(page);
      await box.fill('The door code is 4711');
      await box.press('Enter');
      await see(page, 'Check it, then accept it or remove it before sending.');
      await equal(row(page, 'The door code is 4711').count(), 0, 'nothing sent');

      // From the composer, Shift+Tab reaches the laptop's own accept button.
      await box.fill('');
      const target = 'Accept this device: “laptop” of Nina Laurent';
      for (let i = 0; i < 12 && !plain(await focused(page)).includes(target); i++) await page.keyboard.press('Shift+Tab');
      check(plain(await focused(page)).includes(target), `focus on ${await focused(page)}`);
      const ring = await focusRing(page);
      check(ring && ring.style !== 'none' && ring.width >= 2, `no visible ring on accept: ${JSON.stringify(ring)}`);
      await page.keyboard.press('Enter');
      await line('laptop').waitFor({ state: 'detached' });
      await see(page, 'A device of Nina Laurent was accepted.');
      // The focus went on to the phone, the one device still held.
      check(plain(await focused(page)).includes('Accept this device: “phone” of Nina Laurent'), `focus after accept on ${await focused(page)}`);
      // The phone is still held, and so is the conversation.
      await equal(line('phone').count(), 1, 'phone still held');
      await box.fill('Still waiting');
      await box.press('Enter');
      await see(page, 'Check it, then accept it or remove it before sending.');
      await equal(row(page, 'Still waiting').count(), 0, 'nothing sent while the phone is held');

      // The devices dialog shows every device with its fingerprint and state.
      await button(page, 'Devices and fingerprints').focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: 'Devices in this conversation' });
      await dialog.waitFor();
      const entry = (device) => dialog.locator('li').filter(named(device));
      await equal(entry('laptop').locator('.cl-fingerprint').textContent(), laptopPrint, 'same fingerprint in the list');
      check((await entry('laptop').textContent()).includes('Accepted'), 'laptop accepted');
      check((await entry('phone').textContent()).includes('not accepted'), 'phone not accepted');
      check((await entry('camille-laptop').textContent()).includes('This device'), 'own device');
      await axeCheck(page, 'devices dialog');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });

      // The phone, not expected, is removed from the keyboard, asked once:
      // Enter twice on "Remove" removes nothing; confirmed, the notice goes,
      // the conversation says so, and sending works.
      await notice.getByRole('button', { name: /^Accept this device: \W*phone\W* of \W*Nina Laurent\W*$/ }).focus();
      await page.keyboard.press('Tab');
      check(plain(await focused(page)).includes('Remove this device: “phone” of Nina Laurent'), `focus on ${await focused(page)}`);
      const removeRing = await focusRing(page);
      check(removeRing && removeRing.style !== 'none' && removeRing.width >= 2, `no visible ring on remove: ${JSON.stringify(removeRing)}`);
      await page.keyboard.press('Enter');
      await page.getByRole('group', { name: /^Remove \W*phone\W* of \W*Nina Laurent\W*\?/ }).waitFor();
      check(plain(await focused(page)) === 'button "Cancel"', `focus in the question on ${await focused(page)}`);
      await axeCheck(page, 'removal asked');
      await page.keyboard.press('Enter');
      check(plain(await focused(page)).includes('Remove this device: “phone” of Nina Laurent'), `focus after cancel on ${await focused(page)}`);
      await equal(line('phone').count(), 1, 'two Enters removed the phone');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Enter');
      await notice.waitFor({ state: 'detached' });
      await see(page, 'A device of Nina Laurent was removed from this conversation');
      // The dialog lists it as removed, and it can be taken back.
      await button(page, 'Devices and fingerprints').click();
      await dialog.waitFor();
      check((await entry('phone').textContent()).includes('Removed by you'), 'the phone listed as removed');
      await axeCheck(page, 'devices dialog with a removed device');
      await dialog.getByRole('button', { name: /^Take back this device: \W*phone\W* of \W*Nina Laurent\W*\./ }).click();
      await entry('phone').waitFor({ state: 'detached' });
      // The user is told it was taken back.
      await page.locator('.kv-toast').filter({ hasText: /Nina Laurent\W*’s device “\W*phone\W*” was taken back\./ }).waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await box.fill('Approved.');
      await box.press('Enter');
      await row(page, 'Approved.').waitFor();
    },
  },
  {
    name: 'chat-NoticeOnce-a-short-sentence-inert-under-the-dialog-focus-to-the-next-device',
    async run(page, base) {
      // Everything the page hands to a live region, as it happens: text added
      // inside one, and a region that comes with its text.
      await page.addInitScript(() => {
        const LIVE = '[aria-live]:not([aria-live="off"]), [role="status"], [role="alert"], [role="log"]';
        window.__liveSaid = [];
        new MutationObserver((records) => {
          for (const r of records) {
            const node = r.type === 'characterData' ? r.target.parentElement : r.target;
            const inside = node instanceof Element ? node.closest(LIVE) : null;
            const added = r.type === 'childList' ? [...r.addedNodes] : [r.target];
            for (const n of added) {
              const region = inside ?? (n instanceof Element && n.matches(LIVE) ? n : null);
              const text = (n.textContent ?? '').trim();
              if (region && text) window.__liveSaid.push(text);
            }
          }
        }).observe(document, { childList: true, characterData: true, subtree: true });
      });
      await openChat(page, base, { query: '&keychange' });
      await page.evaluate(() => (window.__liveSaid = []));
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).click();
      const notice = page.getByRole('region', { name: 'Check these devices before writing here' });
      await notice.locator('li').nth(1).waitFor();
      const said = async () => (await page.evaluate(() => window.__liveSaid)).map((t) => t.replace(/[\u2066-\u2069]/g, ''));
      const sentence = '2 devices of Nina Laurent wait for your check before you write here.';
      await page.waitForFunction((s) => window.__liveSaid.some((t) => t.replace(/[\u2066-\u2069]/g, '') === s), sentence, { timeout: 5000 });
      // Give a second hand-over (the devices loading again) its chance.
      await page.waitForTimeout(800);
      let heard = await said();
      console.log(`     read out: ${JSON.stringify(heard)}`);
      await equal(Promise.resolve(heard.filter((t) => t.includes('wait for your check')).length), 1, 'times the notice spoke');
      for (const t of heard) {
        check(!/\d{5} \d{5}/.test(t), `a fingerprint read out: ${t}`);
        check(!t.includes('Accept this device') && !t.includes('Check these devices'), `the notice's list read out: ${t}`);
      }
      // Each button is described by its device's fingerprint.
      const print = await notice.locator('li').first().locator('.cl-fingerprint').textContent();
      for (const name of ['Accept this device', 'Remove this device']) {
        const described = await notice
          .getByRole('button', { name: new RegExp(`^${name}: \\W*phone`) })
          .evaluate((b) => document.getElementById(b.getAttribute('aria-describedby') ?? '')?.textContent ?? '');
        check(described.includes(print), `${name} described as ${JSON.stringify(described)}, not by ${print}`);
      }

      // Under the devices dialog the notice is inert: Tab never leaves the dialog.
      await button(page, 'Devices and fingerprints').click();
      const dialog = page.getByRole('dialog', { name: 'Devices in this conversation' });
      await dialog.waitFor();
      await equal(notice.evaluate((n) => n.closest('[inert]') !== null), true, 'the notice is inert under the dialog');
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press('Tab');
        const inside = await page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
        check(inside, `Tab left the dialog for ${await focused(page)}`);
      }
      await axeCheck(page, 'devices dialog over the notice');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await equal(notice.evaluate((n) => n.closest('[inert]') === null), true, 'the notice is still inert after the dialog');

      // Accepting the first device puts the focus on the next one's button, not the composer.
      await notice.getByRole('button', { name: /^Accept this device: \W*phone/ }).focus();
      await page.keyboard.press('Enter');
      await notice.locator('li').nth(1).waitFor({ state: 'detached' });
      const now = await focused(page);
      check(now.replace(/[\u2066-\u2069]/g, '').includes('Accept this device: “laptop” of Nina Laurent'), `focus after accept on ${now}`);
      await axeCheck(page, 'notice after one accept');
      heard = await said();
      await equal(Promise.resolve(heard.filter((t) => t.includes('wait for your check')).length), 1, 'the notice spoke again after an accept');
      // Nor does it speak again on the next visit of the conversation.
      await page.locator('.cl-conv').filter({ hasNotText: 'Nina Laurent' }).first().click();
      await notice.waitFor({ state: 'detached' });
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).click();
      await notice.locator('li').first().waitFor();
      await page.waitForTimeout(800);
      heard = await said();
      await equal(Promise.resolve(heard.filter((t) => t.includes('wait for your check')).length), 1, 'the notice spoke again on a visit');
    },
  },
  {
    name: 'chat-RemoveDevice-and-accept-walked-through-the-bridge',
    async run(page, base) {
      await installFakeShell(page, bigHistory(3, { held: true }));
      await page.goto('about:blank');
      await loadPage(page, `${base}index.html`);
      const plain = (text) => (text ?? '').replace(/[\u2066-\u2069]/g, '');
      const notice = page.getByRole('region', { name: 'Check these devices before writing here' });
      const tablet = '90817 26354 11223 34455 66778 89900';
      const walkTo = async (target) => {
        for (let i = 0; i < 12 && !plain(await focused(page)).includes(target); i++) await page.keyboard.press('Shift+Tab');
        check(plain(await focused(page)).includes(target), `focus on ${await focused(page)}, not ${target}`);
      };

      // "Quiet room": the tablet is removed from the keyboard, under the fingerprint shown.
      await page.locator('.cl-conv', { hasText: 'Quiet room' }).click();
      await notice.locator('li').waitFor();
      await axeCheck(page, 'held device over the bridge');
      const box = composer(page);
      await box.focus();
      await walkTo('Remove this device: “tablet” of Ana Silva');
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Remove', exact: true }).click();
      await notice.waitFor({ state: 'detached' });
      await see(page, 'A device of Ana Silva was removed from this conversation');
      const settled = await page.evaluate(() => window.__fakeSettled);
      await equal(
        Promise.resolve(JSON.stringify(settled)),
        JSON.stringify([{ cmd: 'remove_held_device', conversation: 'quiet', device: 'u-ana:tablet', fingerprint: tablet }]),
        'what the bridge was asked',
      );
      // Nothing else held: the focus is in the composer, and sending works.
      check(plain(await focused(page)).includes('Message'), `focus after the last device on ${await focused(page)}`);
      await box.fill('Just us again');
      await box.press('Enter');
      await row(page, 'Just us again').waitFor();

      // "Long history": the tablet accepted from the keyboard, with its fingerprint.
      await page.locator('.cl-conv', { hasText: 'Long history' }).click();
      await notice.locator('li').waitFor();
      await box.focus();
      await walkTo('Accept this device: “tablet” of Ana Silva');
      await page.keyboard.press('Enter');
      await notice.waitFor({ state: 'detached' });
      await equal(
        page.evaluate(() => JSON.stringify(window.__fakeSettled.at(-1))),
        JSON.stringify({ cmd: 'accept_key_change', conversation: 'big', device: 'u-ana:tablet', fingerprint: tablet }),
        'what the bridge was asked',
      );

      // "Short chat" still carries its mark, but its devices are all
      // accepted now: no empty notice, and sending works.
      await page.locator('.cl-conv', { hasText: 'Short chat' }).click();
      await row(page, 'Hello').waitFor();
      await page.waitForTimeout(300);
      await equal(notice.count(), 0, 'an empty notice after the accept elsewhere');
      await box.fill('Tablet checked');
      await box.press('Enter');
      await row(page, 'Tablet checked').waitFor();
      // A device named by its owner's voucher shows that name.
      await button(page, 'Devices and fingerprints').click();
      const dialog = page.getByRole('dialog', { name: 'Devices in this conversation' });
      await equal(
        dialog.locator('li', { hasText: 'laptop' }).locator('.cl-device-name').textContent().then(plain),
        'Ana Silva · “work laptop” (device “laptop”)',
        'the name a voucher gave',
      );
      await axeCheck(page, 'devices dialog with a named device');
    },
  },
  {
    name: 'chat-french-walk',
    async run(page, base, shot) {
      await openChat(page, base, { prefs: { language: 'fr' } });
      await see(page, 'Canaux');
      await see(page, 'Messages directs');
      await see(page, 'Connecté');
      await see(page, 'Entrée pour envoyer · Maj+Entrée pour un saut de ligne');
      await equal(page.locator('.cl-file-size').first().textContent(), '2,7 Mo', 'French file size');
      const box = page.getByRole('textbox', { name: 'Message', exact: true });
      await box.fill('Bonjour à tous');
      await box.press('Enter');
      await row(page, 'Bonjour à tous').waitFor();
      await page.locator('.cl-conv', { hasText: 'atlas-launch' }).click();
      await see(page, 'Un appel est en cours ici');
      await equal(box.getAttribute('placeholder'), 'Message dans #atlas-launch', 'placeholder');
      await page.getByRole('searchbox', { name: 'Rechercher' }).fill('ecran');
      await see(page, 'Aucun message trouvé');
      await page.getByRole('searchbox', { name: 'Rechercher' }).fill('');
      await button(page, 'Compte').click();
      await see(page, 'Ne pas déranger');
      await page.keyboard.press('Escape');
      await button(page, 'Nouvelle conversation').click();
      await see(page, 'Démarrer la conversation');
      await shot('chat-french-new-conversation');
      await page.keyboard.press('Escape');
      await shot('chat-french');
    },
  },
  {
    name: 'chat-long-history-figures',
    async run(page, base, shot) {
      await installFakeShell(page, bigHistory(5000));
      await page.goto('about:blank');
      await loadPage(page, `${base}index.html`);
      await page.locator('.cl-conv', { hasText: 'Long history' }).waitFor();
      await page.locator('.cl-msg').first().waitFor();
      // time from the click to the painted pane with its newest message
      const openConv = (title, lastId) =>
        page.evaluate(
          async ([title, lastId]) => {
            const target = [...document.querySelectorAll('.cl-conv')].find((b) => b.textContent.includes(title));
            const t0 = performance.now();
            target.click();
            await new Promise((resolve) => {
              const look = () =>
                document.getElementById(lastId) ? requestAnimationFrame(() => setTimeout(resolve, 0)) : requestAnimationFrame(look);
              look();
            });
            return { ms: performance.now() - t0, rows: document.querySelectorAll('.cl-msg, .cl-call-line').length };
          },
          [title, lastId],
        );
      // input latency: from each key event to the next frame after it was handled
      await collectKeyLatency(page);
      const box = composer(page);
      const typing = async (text) => {
        await box.click();
        await box.fill('');
        await page.evaluate(() => (window.__lat = []));
        await page.keyboard.type(text, { delay: 25 });
        await page.waitForTimeout(200);
        const lat = (await page.evaluate(() => window.__lat)).sort((a, b) => a - b);
        const q = (x) => lat[Math.min(lat.length - 1, Math.floor(x * lat.length))].toFixed(1);
        return `median ${q(0.5)} ms, p95 ${q(0.95)} ms, max ${q(1)} ms over ${lat.length} keys`;
      };
      const TEXT = 'The window stays responsive with a long history.';
      const typedShort = await typing(TEXT);
      const bigOpens = [];
      const shortOpens = [];
      for (let i = 0; i < 3; i++) {
        bigOpens.push(await openConv('Long history', 'msg-m5000'));
        shortOpens.push(await openConv('Short chat', 'msg-s1'));
      }
      await openConv('Long history', 'msg-m5000');
      const typedBig = await typing(TEXT);
      const fig = (list) => {
        const ms = list.map((o) => o.ms).sort((a, b) => a - b);
        return `median ${ms[1].toFixed(1)} ms (runs ${ms.map((x) => x.toFixed(0)).join(', ')}; ${list[0].rows} rows mounted)`;
      };
      console.log(`     pane painted after the click: 5000 messages ${fig(bigOpens)}; 1 message ${fig(shortOpens)}`);
      console.log(`     typing, key to next frame: with 5000 messages listed ${typedBig}; with 1 message ${typedShort}`);
      // the list is virtualised: scrolled to the first message, few rows and nodes are mounted
      const scroll = await page.evaluate(async () => {
        const list = document.querySelector('.cl-messages');
        const t0 = performance.now();
        for (let i = 0; i < 200 && !document.querySelector('.cl-conv-start'); i++) {
          list.scrollTop = 0;
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        }
        return {
          start: !!document.querySelector('.cl-conv-start'),
          first: !!document.getElementById('msg-m1'),
          rows: document.querySelectorAll('.cl-msg, .cl-call-line').length,
          nodes: document.getElementsByTagName('*').length,
          ms: performance.now() - t0,
        };
      });
      console.log(`     scrolled to the first message in ${scroll.ms.toFixed(1)} ms: ${scroll.rows} rows, ${scroll.nodes} DOM nodes`);
      check(scroll.start && scroll.first, 'the first message not reached');
      check(scroll.rows < 80 && scroll.nodes < 3000, `${scroll.rows} rows and ${scroll.nodes} nodes mounted`);
      await equal(page.locator('[aria-live]', { has: page.locator('.cl-msg') }).count(), 0, 'the history is inside a live region');
      // a search hit far up in the history is mounted, centred and flashed
      await page.getByRole('searchbox', { name: 'Search' }).fill('needle');
      await page.locator('.cl-hit').first().click();
      await page.locator('#msg-m42.flash').waitFor();
      check((await page.locator('.cl-msg').count()) < 200, 'the hit mounted the whole history');
      await shot('chat-long-history');
    },
  },
  {
    name: 'chat-typing-while-sending',
    async run(page, base) {
      // each send takes 300 ms: what is typed meanwhile is the next message, whole
      await installFakeShell(page, bigHistory(20, { sendMs: 300 }));
      await page.goto('about:blank');
      await loadPage(page, `${base}index.html`);
      await page.locator('.cl-conv', { hasText: 'Short chat' }).click();
      await page.locator('#msg-s1').waitFor();
      const box = composer(page);
      await box.click();
      await page.keyboard.type('bulk message number 51', { delay: 5 });
      await page.keyboard.press('Enter');
      await page.keyboard.type('bulk message number 52', { delay: 5 });
      await page.keyboard.press('Enter');
      await page.keyboard.type('still typing', { delay: 5 });
      const texts = () => page.locator('.cl-msg-text').allTextContents();
      await page.waitForFunction(() => [...document.querySelectorAll('.cl-msg-text')].some((e) => e.textContent === 'bulk message number 52'));
      await equal(texts().then((l) => l.slice(-2).join(' | ')), 'bulk message number 51 | bulk message number 52', 'messages sent whole and in order');
      await equal(box.inputValue(), 'still typing', 'the text typed after Enter stays for the next message');
      // sending with the button keeps the focus in the field
      await button(page, 'Send').click();
      await page.waitForFunction(() => [...document.querySelectorAll('.cl-msg-text')].some((e) => e.textContent === 'still typing'));
      await equal(page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Message', 'focus after sending with the button');
    },
  },
  {
    name: 'chat-empty-channel',
    async run(page, base) {
      await installFakeShell(page, bigHistory(3));
      await page.goto('about:blank');
      await loadPage(page, `${base}index.html`);
      await page.locator('.cl-conv', { hasText: 'Quiet room' }).click();
      // an empty channel says so and invites the first message
      await see(page, 'No messages in this channel yet');
      await see(page, 'Write the first one below.');
      await composer(page).fill('First words here');
      await composer(page).press('Enter');
      await page.locator('.cl-msg-text', { hasText: 'First words here' }).waitFor();
      await gone(page, 'No messages in this channel yet');
    },
  },
  {
    name: 'chat-TwoDirectConversationsWithOnePerson-told-apart',
    async run(page, base, shot) {
      await installFakeShell(page, bigHistory(3));
      await addDirectTwice(page);
      await page.goto('about:blank');
      await loadPage(page, `${base}index.html`);
      const entries = page.locator('.cl-conv', { hasText: 'Ana Silva' });
      await entries.nth(1).waitFor();
      await equal(entries.count(), 2, 'both conversations with Ana listed');
      // the older one says since when it runs, in its accessible name too
      const older = page.getByRole('button', { name: /Ana Silva.*since 5 Jan 2026/ });
      await equal(older.count(), 1, 'one entry marked with its start');
      await equal(page.locator('.cl-conv-since').count(), 1, 'only the older one is marked');
      // The pane's header says which of the two is open.
      const header = page.locator('.cl-pane-hint .cl-pane-since');
      await older.click();
      await page.locator('.cl-msg-text', { hasText: 'Written in the older one' }).waitFor();
      await equal(page.locator('.cl-msg-text', { hasText: 'Written in the newer one' }).count(), 0, 'the newer one shows its own');
      await equal(header.textContent(), 'since 5 Jan 2026', 'the older one named in the header');
      await entries.filter({ hasNot: page.locator('.cl-conv-since') }).click();
      await page.locator('.cl-msg-text', { hasText: 'Written in the newer one' }).waitFor();
      await equal(page.locator('.cl-msg-text', { hasText: 'Written in the older one' }).count(), 0, 'the older one shows its own');
      await equal(header.textContent(), 'the newest conversation', 'the newer one named in the header');
      await shot('two-direct-conversations');
      await axeCheck(page, 'list with two direct conversations with one person');
    },
  },
  {
    name: 'chat-LeftKeepsHistory-read-only-until-removed',
    async run(page, base, shot) {
      await installFakeShell(page, bigHistory(3));
      await addConversationNoLongerIn(page);
      await page.goto('about:blank');
      await page.goto(`${base}index.html`);
      await page.locator('.cl-conv', { hasText: 'Ben Okoro' }).click();
      // the messages and the notes stay, each note in its words
      await row(page, 'Kept after the server said otherwise').waitFor();
      await see(page, 'Ana Silva removed Ben Okoro’s device “\u2068tablet\u2069”.');
      // NamesCannotHide: a device named like the program's words stays a quoted name.
      await see(page, 'Ben Okoro joined this conversation with the device “\u2068Your new device\u2069”. Its fingerprint is 12121 23232 34343 45454 56565 67676');
      await see(page, 'The server tried to change who this conversation is with.');
      // read-only: the sentence stands where the composer was, with the way
      // out beside it; no call starts from here
      await page.getByRole('status').filter({ hasText: 'You are no longer in this conversation' }).waitFor();
      await equal(composer(page).count(), 0, 'a composer in a conversation the user is no longer in');
      const removeButton = page.locator('.cl-not-member').getByRole('button', { name: 'Remove the conversation', exact: true });
      await equal(removeButton.textContent(), 'Remove the conversation', 'the visible label of the way out');
      for (const name of ['Call', 'Video call']) check(await button(page, name).isDisabled(), `${name} enabled`);
      await shot('no-longer-in-this-conversation');
      await axeCheck(page, 'a conversation the user is no longer in');
      // it goes when the user removes it, asked first in the program's dialog
      await removeButton.click();
      const asked = page.getByRole('alertdialog', { name: 'Korvale' });
      await asked.getByText('Remove this conversation and its messages from this device?').waitFor();
      await asked.getByRole('button', { name: 'Remove the conversation' }).click();
      await page.locator('.cl-conv', { hasText: 'Ben Okoro' }).waitFor({ state: 'detached' });
      await equal(page.evaluate(() => JSON.stringify(window.__fakeLeft)), JSON.stringify(['ben-gone']), 'what the bridge was asked');
      // the others still have their composer
      await page.locator('.cl-conv', { hasText: 'Short chat' }).click();
      await composer(page).waitFor();
    },
  },
  {
    name: 'chat-reconnect-reloads-lists-and-profile',
    async run(page, base, shot) {
      // the page opens while the server cannot be reached: nothing listed, initials only
      await installFakeShell(page, bigHistory(3, { outage: true }));
      await page.goto('about:blank');
      await loadPage(page, `${base}index.html`);
      await page.locator('.cl-chat').waitFor();
      const picture = page.locator('.cl-me img');
      await page.waitForTimeout(300);
      await equal(page.locator('.cl-conv').count(), 0, 'conversations listed while unreachable');
      await equal(picture.count(), 0, 'own picture while unreachable');
      await page.evaluate(() => window.__fakeConnection('offline'));
      await see(page, 'Connection lost — reconnecting through the tunnel…');

      // back online: the list, the profile and its picture come by themselves
      await page.evaluate(() => window.__fakeConnection('online'));
      await gone(page, 'Connection lost — reconnecting through the tunnel…');
      await page.locator('.cl-conv', { hasText: 'Short chat' }).waitFor();
      await page.locator('.cl-conv', { hasText: 'Long history' }).waitFor();
      await picture.waitFor();
      check(await picture.evaluate((img) => img.complete && img.naturalWidth === 1), 'own picture not shown');

      // a message stored while the connection was lost shows in the open
      // conversation once it is back, with no other event
      await page.locator('.cl-conv', { hasText: 'Short chat' }).click();
      await page.locator('#msg-s1').waitFor();
      await page.evaluate(() => window.__fakeConnection('offline'));
      await see(page, 'Connection lost — reconnecting through the tunnel…');
      await page.evaluate(() => window.__fakeStore('small', 'Written while you were away'));
      await page.evaluate(() => window.__fakeConnection('online'));
      await row(page, 'Written while you were away').waitFor();
      await gone(page, 'Connection lost — reconnecting through the tunnel…');
      await shot('chat-reconnected');
    },
  },
  {
    name: 'chat-long-history-keeps-place',
    async run(page, base) {
      await openLongHistory(page, base, 5000);
      // the reader scrolled up: a message arriving below leaves the rows in sight where they are
      const place = () =>
        page.evaluate(() => {
          const list = document.querySelector('.cl-messages');
          const box = list.getBoundingClientRect();
          const row = [...list.querySelectorAll('.cl-msg')].find((r) => r.getBoundingClientRect().top >= box.top);
          return { id: row.id, top: Math.round(row.getBoundingClientRect().top) };
        });
      await page.evaluate(async () => {
        const list = document.querySelector('.cl-messages');
        list.scrollTop -= 4000;
        await new Promise((r) => setTimeout(r, 300));
      });
      const before = await place();
      await page.evaluate(() => window.__fakeArrive('big', 'A new message below'));
      await page.waitForFunction(() => document.querySelector('.kv-sr-only[role="status"]')?.textContent?.includes('A new message below'));
      await page.waitForTimeout(300);
      await equal(place().then((p) => `${p.id}@${p.top}`), `${before.id}@${before.top}`, 'reader kept their place');
      check((await page.locator('.cl-msg').count()) < 80, 'the arrival mounted more rows');
      // at the newest message, an arrival is followed
      await page.evaluate(() => {
        const list = document.querySelector('.cl-messages');
        list.scrollTop = list.scrollHeight;
      });
      await page.waitForTimeout(300);
      await page.evaluate(() => window.__fakeArrive('big', 'Followed at the end'));
      const last = page.locator('.cl-msg', { hasText: 'Followed at the end' });
      await last.waitFor();
      await page.waitForFunction(() => {
        const list = document.querySelector('.cl-messages').getBoundingClientRect();
        const row = [...document.querySelectorAll('.cl-msg')].find((r) => r.textContent.includes('Followed at the end'));
        return row && row.getBoundingClientRect().bottom <= list.bottom + 1;
      });
    },
  },
  {
    name: 'chat-FastWheel-moves-through-history-in-order',
    timeoutMs: 180_000,
    async run(page, base) {
      // 600 px per wheel event every 16 ms, up from the newest of 5000 messages to the
      // first: the message at the top of the view goes back steadily, page load after page load
      await openLongHistory(page, base, 5000);
      await page.waitForTimeout(300);
      const box = await page.locator('.cl-messages').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      const topMessage = () =>
        page.evaluate(() => {
          const list = document.querySelector('.cl-messages');
          const top = list.getBoundingClientRect().top;
          const row = [...list.querySelectorAll('.cl-msg')].find((r) => r.getBoundingClientRect().bottom > top + 1);
          return row ? Number(row.id.replace('msg-m', '')) : 0;
        });
      const seen = [await topMessage()];
      for (let i = 0; i < 900 && seen[seen.length - 1] !== 1; i++) {
        await page.mouse.wheel(0, -600);
        await page.waitForTimeout(16);
        seen.push(await topMessage());
      }
      const steps = seen.slice(1).map((n, i) => seen[i] - n);
      console.log(`     ${steps.length} wheel events to the first message; largest step ${Math.max(...steps)} messages`);
      const trail = (i) => seen.slice(Math.max(0, i - 4), i + 3).join(' ');
      for (let i = 1; i < seen.length; i++) {
        const step = seen[i - 1] - seen[i];
        check(step >= 0, `the view went down from message ${seen[i - 1]} to ${seen[i]} (${trail(i)})`);
        check(step <= 40, `one wheel event jumped ${step} messages (${trail(i)})`);
      }
      await equal(seen[seen.length - 1], 1, `the first message after ${seen.length - 1} wheel events`);
      check(!!(await page.locator('.cl-conv-start').count()), 'the start of the conversation not shown');
    },
  },
  {
    name: 'chat-OlderPage-leaves-the-rows-in-sight-where-they-are',
    async run(page, base) {
      // scrolled up 20 px a frame while an older page comes in front of the
      // list: what is in sight moves down by those 20 px at each step, before,
      // while and after the page is put in place (the message that was first
      // loses its day line as it does), never up and never further. (The step
      // of the frame the page lands in can be lost: the rows then stay put.)
      await openLongHistory(page, base, 300, { messagesMs: 150 });
      const moves = await page.evaluate(async () => {
        const list = document.querySelector('.cl-messages');
        const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const inSight = () => {
          const top = list.getBoundingClientRect().top;
          const row = [...list.querySelectorAll('.cl-msg')].find((r) => r.getBoundingClientRect().top >= top);
          return row && { id: row.id, top: row.getBoundingClientRect().top };
        };
        list.scrollTop = 1200;
        await frame();
        const moves = [];
        for (let i = 0; i < 400 && !document.getElementById('msg-m150'); i++) {
          const before = inSight();
          const step = Math.min(20, list.scrollTop);
          list.scrollTop -= 20;
          await frame();
          const row = before && document.getElementById(before.id);
          if (row) moves.push({ id: before.id, step, moved: Math.round(row.getBoundingClientRect().top - before.top) });
        }
        return { moves, loaded: !!document.getElementById('msg-m150') };
      });
      check(moves.loaded, 'the older page did not come');
      const wrong = moves.moves.filter((m) => m.moved < -1 || m.moved > m.step + 1).map((m) => `${m.id} by ${m.moved} px for ${m.step}`);
      check(wrong.length === 0, `what was in sight moved against the scroll or past it: ${wrong.slice(0, 6).join(', ')} (of ${moves.moves.length} steps)`);
    },
  },
  {
    name: 'chat-Announce-every-arrival-and-where',
    async run(page, base) {
      await openLongHistory(page, base, 300);
      const region = page.locator('.kv-sr-only[role="status"]');
      await equal(region.getAttribute('aria-atomic'), 'false', 'the status region read whole at each addition');
      // several messages in one update: each one, in order
      await page.evaluate(() => window.__fakeArrive('big', ['First of three', 'Second of three', 'Third of three']));
      await announced(page, ['Ana Silva: First of three', 'Ana Silva: Second of three', 'Ana Silva: Third of three'], 'three messages');
      // a burst: how many from whom, then the last one
      await page.evaluate(() => window.__fakeArrive('big', ['one', 'two', 'three', 'four', 'The fifth and last']));
      await announced(page, ['5 new messages from Ana Silva', 'Ana Silva: The fifth and last'], 'a burst');
      // elsewhere: the conversation and the sender
      await page.evaluate(() => window.__fakeArrive('small', ['Are you there?', 'Hello?']));
      await announced(page, ['2 new messages in #Short chat from Ana Silva'], 'messages in another conversation');
      await page.evaluate(() => window.__fakeArrive('small', 'One more'));
      await announced(page, ['New message in #Short chat from Ana Silva'], 'a message in another conversation');
      // a search hit jumped to: sender, time and the start of its text
      await page.getByRole('searchbox', { name: 'Search' }).fill('needle');
      await page.locator('.cl-hit').first().click();
      await page.locator('#msg-m42.flash').waitFor();
      const said = await region.evaluate((r) => r.lastElementChild?.textContent ?? '');
      console.log(`     the hit read out: ${said}`);
      check(/^Found message from Camille Martin, .*\d{1,2}:\d{2}.*: The needle is in this message\.$/.test(said), `the hit read out as ${JSON.stringify(said)}`);
    },
  },
  {
    name: 'chat-NoteAnnounced-as-the-conversation-shows-it',
    async run(page, base) {
      await openLongHistory(page, base, 20);
      // a note of this device arriving in the open conversation reads as the
      // sentence the list shows, never as its code
      for (const [from, code, sentence] of [
        ['Ben Okoro', 'device_added', 'Ben Okoro has a new device in this conversation. Nothing is sent here until you check and accept it.'],
        ['Ana Silva', 'key_accepted', 'A device of Ana Silva was accepted.'],
      ]) {
        await page.evaluate((note) => window.__fakeArrive('big', note), { body: code, kind: 'system', from });
        await announced(page, [sentence], `the note ${code}`);
        await equal(page.locator('.cl-system-line span').last().textContent(), sentence, `the note ${code} in the list`);
      }
      const said = await page.evaluate(() => [...document.querySelectorAll('[role="status"], [aria-live], [role="log"]')].map((e) => e.textContent).join('\n'));
      check(!/device_added|key_accepted/.test(said), `a note's code handed to a live region: ${said}`);
    },
  },
  {
    name: 'chat-CallBannerQuiet-only-changes-read',
    async run(page, base) {
      await openChat(page, base);
      await page.locator('.cl-conv', { hasText: 'atlas-launch' }).click();
      await see(page, 'A call is in progress here');
      await recordLiveRegions(page);
      // as the call window does: a report every second
      const since = Date.now() - 65_000;
      const report = (more = {}) =>
        emit(page, 'call-state', { conversation: 'c2', title: 'atlas-launch', status: 'connected', others: 2, since, ...more });
      await report();
      const banner = page.locator('.cl-call', { has: button(page, 'Show the call') });
      await banner.waitFor();
      const sub = banner.locator('.cl-call-sub');
      const first = await sub.textContent();
      for (let i = 0; i < 3; i++) {
        await page.waitForTimeout(1000);
        await report();
      }
      check((await sub.textContent()) !== first, `the duration did not move on: ${first}`);
      const ticking = (await liveRecords(page)).filter((r) => /\d:\d\d/.test(r.text));
      check(ticking.length === 0, `the duration handed to a live region: ${JSON.stringify(ticking)}`);
      await page.audit();
      // what a change of the call hands over, and nothing while it only runs on
      await report({ others: 3 });
      await banner.locator('.cl-call-status', { hasText: '3 participants' }).waitFor();
      await page.waitForTimeout(1100);
      await report({ others: 3, status: 'reconnecting' });
      await banner.locator('.cl-call-status', { hasText: 'Reconnecting…' }).waitFor();
      await page.waitForTimeout(1100);
      const records = await liveRecords(page, '.cl-call');
      await equal(
        records.filter((r) => r.within).map((r) => r.text).join(' | '),
        '3 participants | Reconnecting…',
        'what the banner handed to assistive technology',
      );
      await emit(page, 'call-state', null);
      await banner.waitFor({ state: 'detached' });
    },
  },
  {
    name: 'chat-opened-while-messages-pour-in',
    async run(page, base) {
      // messages keep arriving in a channel, one a frame, and each list takes a while to read:
      // opened meanwhile, the channel shows its newest message and follows the arrivals
      await installFakeShell(page, bigHistory(20, { messagesMs: 30 }));
      await page.goto('about:blank');
      await loadPage(page, `${base}index.html`);
      await page.locator('#msg-s1').waitFor();
      const TOTAL = 400;
      await page.evaluate((total) => {
        let n = 0;
        const pour = () => {
          window.__fakeArrive('quiet', `poured message ${(window.__poured = ++n)}`);
          if (n < total) requestAnimationFrame(pour);
        };
        pour();
      }, TOTAL);
      await page.waitForFunction(() => window.__poured >= 54);
      await page.locator('.cl-conv', { hasText: 'Quiet room' }).click();
      await page.waitForFunction((total) => window.__poured >= total, TOTAL, { timeout: 40_000 });
      await page.waitForTimeout(500);
      const end = await page.evaluate((total) => {
        const list = document.querySelector('.cl-messages');
        const box = list.getBoundingClientRect();
        const last = [...list.querySelectorAll('.cl-msg-text')].find((e) => e.textContent === `poured message ${total}`);
        const r = last?.getBoundingClientRect();
        return {
          shown: [...list.querySelectorAll('.cl-msg-text')].map((e) => e.textContent.split(' ').pop()).join(','),
          gap: Math.round(list.scrollHeight - list.scrollTop - list.clientHeight),
          inSight: !!r && r.bottom <= box.bottom + 1 && r.top >= box.top,
        };
      }, TOTAL);
      check(end.inSight && end.gap < 40, `the newest message not in sight (${end.gap} px above the end; ${end.shown})`);
    },
  },
  {
    name: 'chat-keyboard-focus-and-screen-reader',
    async run(page, base) {
      await openChat(page, base);
      // the conversation list is one Tab stop; the arrows move along it
      await equal(page.locator('.cl-conv[tabindex="0"]').count(), 1, 'tab stops in the conversation list');
      await page.locator('.cl-conv[tabindex="0"]').focus();
      const before = await focused(page);
      await page.keyboard.press('ArrowDown');
      check((await focused(page)) !== before, 'ArrowDown did not move along the conversations');
      // opened from the keyboard, a conversation takes the user to its composer
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Message');

      // the message list is not a live region; only what arrives is read out
      await equal(page.locator('.cl-messages[aria-live], .cl-messages[role="log"]').count(), 0, 'message list is live');
      const box = composer(page);
      await box.fill('Focus walk');
      await box.press('Enter');
      const mine = row(page, 'Focus walk');
      await mine.waitFor();
      // the toolbar is named, one Tab stop, and the arrows move along it
      const bar = mine.getByRole('toolbar', { name: 'Message actions' });
      await bar.getByRole('button', { name: 'Add a reaction' }).focus();
      await page.keyboard.press('ArrowRight');
      await equal(page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Edit', 'ArrowRight in the toolbar');
      // cancelling an edit from the keyboard brings the focus back to the message, with a ring
      await page.keyboard.press('Enter');
      await mine.getByRole('textbox', { name: 'Edit' }).waitFor();
      await axeCheck(page, 'message editor');
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Edit');
      const ring = await focusRing(page);
      check(ring && ring.style !== 'none' && ring.width >= 2, `no visible ring after the edit: ${JSON.stringify(ring)}`);

      // the delete dialog makes the rest of the page inert
      await mine.getByRole('button', { name: 'Delete' }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('dialog').waitFor();
      await axeCheck(page, 'delete dialog');
      await equal(page.evaluate(() => !!document.querySelector('.cl-side')?.closest('[inert]')), true, 'side bar inert behind the dialog');
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });
      await equal(page.evaluate(() => !!document.querySelector('[inert]')), false, 'inert left after the dialog');

      // removing a staged file leaves the focus in the composer
      await button(page, 'Attach files').click();
      await page.getByRole('button', { name: 'Remove Budget-2026-draft.pdf' }).click();
      await equal(page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Message', 'focus after removing a file');

      // search outcomes are read out
      const search = page.getByRole('searchbox', { name: 'Search' });
      await search.fill('REMINDER');
      await page.waitForFunction(() => document.querySelector('.kv-sr-only[role="status"]')?.lastElementChild?.textContent === 'Messages found: 1');
      await axeCheck(page, 'search results');
      await search.fill('nothing like this');
      await page.waitForFunction(() => document.querySelector('.kv-sr-only[role="status"]')?.lastElementChild?.textContent === 'No message found on this device.');
      await search.fill('');
      // typed key by key, an outcome is read out only for a query that has
      // settled (200 ms without a key), never for a prefix on the way; a
      // loaded machine may let a prefix settle, so each reading is judged by
      // the time since the key before it
      await page.evaluate(() => {
        window.__said = [];
        window.__lastKey = 0;
        new MutationObserver((changes) => {
          for (const c of changes) for (const n of c.addedNodes) window.__said.push({ text: n.textContent, quiet: performance.now() - window.__lastKey });
        }).observe(document.querySelector('.kv-sr-only[role="status"]'), { childList: true });
      });
      await search.evaluate((el) => el.addEventListener('input', () => { window.__lastKey = performance.now(); }));
      await search.pressSequentially('zqx', { delay: 20 });
      await page.waitForFunction(() => window.__said.length > 0 && window.__said.at(-1).text === 'No message found on this device.');
      await page.waitForTimeout(300);
      const said = await page.evaluate(() => window.__said);
      for (const s of said) if (s.quiet < 190) throw new Error(`read out ${Math.round(s.quiet)} ms after a key: ${s.text}`);
      await equal(said.at(-1).text, 'No message found on this device.', 'read out once typed');
      await search.fill('');

      // leaving a channel puts the focus on the conversation list, not on a heading
      await page.locator('.cl-conv', { hasText: 'atlas-launch' }).click();
      await button(page, 'Leave the channel').click();
      await page.getByRole('alertdialog').getByRole('button', { name: 'Leave the channel' }).click();
      await page.waitForFunction(() => document.activeElement?.classList.contains('cl-conv'));
    },
  },
  {
    name: 'chat-right-to-left-text',
    async run(page, base) {
      await openChat(page, base);
      const box = composer(page);
      const arabic = 'مرحبا بالجميع، الاجتماع غدا';
      await box.fill(arabic);
      await equal(box.evaluate((e) => getComputedStyle(e).direction), 'rtl', 'composer direction with Arabic');
      await box.press('Enter');
      const text = page.locator('.cl-msg-text', { hasText: arabic });
      await text.waitFor();
      await equal(text.evaluate((e) => getComputedStyle(e).direction), 'rtl', 'message direction');
      const preview = page.locator('.cl-conv', { hasText: 'Hugo Bernard' }).locator('.cl-conv-last');
      await preview.filter({ hasText: arabic }).waitFor();
      await equal(preview.evaluate((e) => getComputedStyle(e).direction), 'rtl', 'preview direction');
      await equal(text.evaluate((e) => getComputedStyle(e).unicodeBidi), 'isolate', 'message isolated');
    },
  },
  {
    name: 'chat-calls-without-webrtc',
    async run(page, base) {
      // a web view without WebRTC: the call buttons say why where the call starts
      await page.addInitScript(() => {
        delete window.RTCPeerConnection;
      });
      await openChat(page, base);
      const reason = 'Calls are not available on this device (WebRTC or microphone missing).';
      const call = button(page, 'Call');
      await equal(call.getAttribute('aria-disabled'), 'true', 'call button offered');
      check((await call.getAttribute('title')).includes(reason), 'no reason on the call button');
      // it stays reachable from the keyboard and tells the reason when used
      await call.focus();
      await page.keyboard.press('Enter');
      await see(page, reason);
      await page.locator('.cl-conv', { hasText: 'atlas-launch' }).click();
      const toasts = await page.locator('.kv-toast', { hasText: reason }).count();
      await button(page, 'Join').click();
      await page.waitForFunction(
        ([text, n]) => [...document.querySelectorAll('.kv-toast')].filter((e) => e.textContent.includes(text)).length > n,
        [reason, toasts],
      );
    },
  },
];
