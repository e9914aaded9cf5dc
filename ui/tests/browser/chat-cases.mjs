// Browser flows of the chat screen in demo mode, and the long-history figures
// measured against a stand-in shell bridge.
import { open, see, gone, check, equal, button, emit } from './cases.mjs';
import { installFakeShell, bigHistory } from './fake-shell.mjs';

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
const composer = (page) => page.getByRole('textbox', { name: 'Message', exact: true });

export const chatTests = [
  {
    name: 'chat-send-edit-react-delete',
    async run(page, base, shot) {
      await openChat(page, base);
      await equal(page.locator('h2', { hasText: 'Hugo Bernard' }).count(), 1, 'first conversation opened');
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
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      const chip = edited.locator('.cl-reaction');
      await chip.waitFor();
      await equal(chip.getAttribute('aria-pressed'), 'true', 'own reaction');
      await equal(page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Add a reaction', 'focus back');
      await equal(chip.textContent(), '👍1', 'reaction chip');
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
      await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
      await mine.getByText('Message deleted').waitFor();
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
      await button(page, 'Send').click();
      // transfer events drive the chip's bar while the file is sent
      const bar = chip.getByRole('progressbar');
      await bar.waitFor();
      const seen = new Set();
      while ((await chip.count()) > 0) {
        const v = await bar.getAttribute('aria-valuenow').catch(() => null);
        if (v) seen.add(v);
        await page.waitForTimeout(40);
      }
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
      await see(page, '3 participant(s)');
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
    name: 'chat-presence',
    async run(page, base) {
      await openChat(page, base);
      await page.locator('.cl-conv', { hasText: 'Hugo Bernard' }).locator('.cl-dot-available').waitFor();
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).locator('.cl-dot-in_call').waitFor();
      await see(page, 'Available');
      const me = button(page, 'Account');
      await me.locator('.cl-dot-available').waitFor();
      await me.click();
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
      const banner = page.locator('.cl-call[role="status"]');
      await banner.waitFor();
      await equal(banner.locator('strong').textContent(), 'atlas-launch', 'title from the conversation list');
      check((await banner.textContent()).includes('2 participant(s) · 1:0'), 'status and duration');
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
    name: 'chat-key-change-accepted-from-the-keyboard',
    async run(page, base, shot) {
      await openChat(page, base, { query: '&keychange' });
      await page.locator('.cl-conv', { hasText: 'Nina Laurent' }).click();
      await see(page, 'The security key of a device of Nina Laurent changed.');
      await equal(row(page, 'Sent from the train').locator('.cl-unverified').count(), 1, 'mark under the new key');
      await equal(row(page, 'approve the enrollment').locator('.cl-unverified').count(), 0, 'no mark before the change');
      const banner = page.getByRole('alert').filter({ hasText: "A member's device key changed" });
      await banner.waitFor();
      await shot('chat-key-change');

      // Sending is refused with the reason until the change is accepted.
      const box = composer(page);
      await box.fill('The door code is 4711');
      await box.press('Enter');
      await see(page, 'Accept the change before sending.');
      await equal(row(page, 'The door code is 4711').count(), 0, 'nothing sent');

      // One action, from the keyboard.
      await button(page, 'Accept the change').focus();
      await page.keyboard.press('Enter');
      await banner.waitFor({ state: 'detached' });
      await see(page, 'Camille Martin accepted the new keys of this conversation.');
      await box.fill('Approved.');
      await box.press('Enter');
      await row(page, 'Approved.').waitFor();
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
      await page.goto(`${base}index.html`);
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
      await page.evaluate(() => {
        window.__lat = [];
        document.addEventListener(
          'keydown',
          (e) => {
            const t0 = e.timeStamp;
            requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - t0), 0));
          },
          true,
        );
      });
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
      // older rows mount as the reader scrolls up
      const scroll = await page.evaluate(async () => {
        const list = document.querySelector('.cl-messages');
        const before = document.querySelectorAll('.cl-msg').length;
        const t0 = performance.now();
        list.scrollTop = 0;
        await new Promise((r) => setTimeout(r, 100));
        return { before, after: document.querySelectorAll('.cl-msg').length, ms: performance.now() - t0 };
      });
      console.log(`     scrolling to the top mounted ${scroll.after - scroll.before} older rows in ${scroll.ms.toFixed(1)} ms`);
      check(scroll.after > scroll.before, 'no older rows mounted when scrolling up');
      await equal(box.inputValue(), TEXT, 'typed text');
      // a search hit far up in the history is mounted, centred and flashed
      await page.getByRole('searchbox', { name: 'Search' }).fill('needle');
      await page.locator('.cl-hit').first().click();
      await page.locator('#msg-m42.flash').waitFor();
      check((await page.locator('.cl-msg').count()) < 200, 'the hit mounted the whole history');
      await shot('chat-long-history');
    },
  },
];
