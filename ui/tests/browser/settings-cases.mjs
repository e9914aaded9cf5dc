// Settings flows in demo mode: preferences written once and applied, the
// profile picture, the account changes with a fresh and a lapsed proof and
// the server's refusals at their fields, the device card's removal, the page
// in every device state, the media tests without devices, and a keyboard walk.
import { open, see, gone, check, equal, button } from './cases.mjs';
import { focused, focusRing } from './a11y.mjs';

const PASSWORD = 'Correct horse battery 9';
const NEXT = 'Another horse battery 10';

/** Counts the page's writes of the stored preferences from now on. */
const countWrites = (page) =>
  page.evaluate(() => {
    window.__prefWrites = [];
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (key === 'korvale.prefs') window.__prefWrites.push(JSON.parse(value));
      return original.call(this, key, value);
    };
  });
const writes = (page) => page.evaluate(() => window.__prefWrites);

/** One control press must store exactly one write that differs from the last in `key` only. */
async function writesOnce(page, key, value, act) {
  const before = (await writes(page)).length;
  await act();
  await page.waitForFunction((n) => window.__prefWrites.length > n, before);
  await page.waitForTimeout(100);
  const list = await writes(page);
  check(list.length === before + 1, `${key}: ${list.length - before} writes`);
  const last = list[list.length - 1];
  check(JSON.stringify(last[key]) === JSON.stringify(value), `${key} stored as ${JSON.stringify(last[key])}`);
  if (before > 0) {
    const prev = list[before - 1];
    const changed = Object.keys(last).filter((k) => JSON.stringify(last[k]) !== JSON.stringify(prev[k]));
    check(changed.length === 1 && changed[0] === key, `${key}: the write also changed ${changed.join(', ')}`);
  }
}

const nav = (page, name) => page.getByRole('navigation').getByRole('button', { name, exact: true }).click();
const dialog = (page) => page.getByRole('dialog');
const toastSays = (page, text) => page.locator('.kv-toast', { hasText: text }).first().waitFor();

/** The error text tied to a field's control through aria-describedby. */
const fieldError = (page, label) =>
  page.getByLabel(label, { exact: true }).evaluate((el) => {
    const ids = (el.getAttribute('aria-describedby') || '').split(' ').filter(Boolean);
    const texts = ids.map((id) => document.getElementById(id)).filter((n) => n && n.classList.contains('kv-error-text'));
    return el.getAttribute('aria-invalid') === 'true' ? texts.map((n) => n.textContent).join(' ') : '';
  });

export const settingsTests = [
  {
    name: 'settings-preferences-written-once',
    async run(page, base, shot) {
      await open(page, base, '?demo=chat#settings');
      await see(page, 'Profile picture');
      await countWrites(page);
      await nav(page, 'Appearance');
      await see(page, 'BlackDark is the default theme.');
      await writesOnce(page, 'theme', 'light', () => page.getByRole('radio', { name: 'Light' }).click());
      await equal(page.evaluate(() => document.documentElement.dataset.theme), 'light', 'theme applied');
      await writesOnce(page, 'compact_mode', true, () => page.getByRole('switch', { name: 'Compact mode' }).click());
      await equal(page.evaluate(() => document.documentElement.dataset.density), 'compact', 'density applied');

      await nav(page, 'Notifications');
      const preview = page.getByRole('switch', { name: 'Show message content in notifications' });
      await writesOnce(page, 'notification_preview', true, () => preview.click());
      await writesOnce(page, 'notifications', false, () => page.getByRole('switch', { name: 'Desktop notifications' }).click());
      check(await preview.isDisabled(), 'the preview switch follows the notifications switch');
      await equal(preview.getAttribute('aria-checked'), 'true', 'preview value kept while disabled');
      await page.audit();

      await nav(page, 'Audio and video');
      await see(page, 'Test the microphone');
      await writesOnce(page, 'output_volume', 35, () => page.getByLabel('Volume of the others: 100 %').fill('35'));
      await see(page, 'Volume of the others: 35 %');

      await nav(page, 'Appearance');
      await writesOnce(page, 'language', 'fr', () => page.getByLabel('Language', { exact: true }).selectOption('fr'));
      await equal(page.evaluate(() => document.documentElement.lang), 'fr', 'language applied');
      await see(page, 'Apparence');
      await shot('settings-french-light-compact');
      // Stored: a new page starts with the same preferences.
      await open(page, base, '?demo=chat#settings');
      await see(page, 'Photo de profil');
      await equal(page.evaluate(() => document.documentElement.dataset.theme), 'light', 'theme after reload');
    },
  },
  {
    name: 'settings-profile-picture',
    async run(page, base, shot) {
      await open(page, base, '?demo=chat#settings');
      await button(page, 'Add a picture').click();
      await toastSays(page, 'Profile picture updated.');
      await page.locator('.cl-profile img').waitFor();
      await shot('settings-profile-picture-set');
      await button(page, 'Remove').click();
      await toastSays(page, 'Profile picture removed.');
      await button(page, 'Add a picture').waitFor();
      check((await page.locator('.cl-profile img').count()) === 0, 'picture still shown after removal');
      // A refused picture is a danger toast; the profile is unchanged.
      await open(page, base, '?demo=chat&avatar=toolarge#settings');
      await button(page, 'Add a picture').click();
      await page.locator('.kv-toast-danger', { hasText: 'larger than 15 MB' }).waitFor();
      await button(page, 'Add a picture').waitFor();
    },
  },
  {
    name: 'settings-privacy-texts-true-on-linux',
    async run(page, base) {
      // Signed in with an authenticator app on Linux: the page offers what this computer has.
      await open(page, base, '?demo=chat&policy=password_totp&platform=linux#settings');
      await nav(page, 'Privacy & security');
      await see(page, 'a security key protects better than a code from an authenticator app');
      const text = await page.locator('main').textContent();
      check(!/Windows Hello|TPM|this PC/.test(text), `a Windows wording on the Linux privacy page: ${text.match(/.{0,80}(Windows Hello|TPM|this PC).{0,80}/)?.[0]}`);
    },
  },
  {
    name: 'settings-password-change-refusals-and-fresh-proof',
    async run(page, base, shot) {
      await open(page, base, '?demo=chat#settings');
      await nav(page, 'Privacy & security');
      await see(page, 'YubiKey 5 Nano (spare)');
      // Two accepted keys at a minimum of two: neither may be removed.
      const removes = page.getByRole('button', { name: /^Remove YubiKey/ });
      check((await removes.count()) === 2 && (await removes.nth(0).isDisabled()) && (await removes.nth(1).isDisabled()), 'keys removable below the minimum');
      await button(page, 'Change password').click();
      await see(page, 'Your other devices will be signed out');
      const submit = dialog(page).getByRole('button', { name: 'Change password', exact: true });
      await page.getByLabel('Current password').fill('wrong');
      await page.getByLabel('New password', { exact: true }).fill('Short 1a');
      await page.getByLabel('Confirm the new password').fill('Short 1a');
      check(await submit.isDisabled(), 'a password below the minimum is accepted');
      await page.getByLabel('New password', { exact: true }).fill('lowercase only here');
      await page.getByLabel('Confirm the new password').fill('lowercase only her');
      await see(page, 'The passwords do not match.');
      await page.getByLabel('Confirm the new password').fill('lowercase only here');
      await submit.click();
      await page.getByText('Incorrect password.').waitFor();
      await equal(fieldError(page, 'Current password'), 'Incorrect password.', 'wrong password at its field');
      await page.audit();
      // A cancelled key touch is silent.
      await page.getByLabel('Current password').fill('cancel');
      await submit.click();
      await submit.and(page.locator(':not([aria-busy])')).waitFor();
      check((await page.locator('.kv-toast').count()) === 0, 'a cancelled touch showed a toast');
      // A proof that succeeds stays when the change is refused.
      await page.getByLabel('Current password').fill(PASSWORD);
      await submit.click();
      await page.getByText('Use at least 3 kinds of characters').waitFor();
      check((await fieldError(page, 'New password')).includes('3 kinds'), 'weak password not at its field');
      await see(page, 'Identity confirmed');
      await shot('settings-password-refused');
      await page.getByLabel('New password', { exact: true }).fill(NEXT);
      await page.getByLabel('Confirm the new password').fill(NEXT);
      await submit.click();
      await toastSays(page, 'Password changed.');
      await dialog(page).waitFor({ state: 'detached' });
      // Within four minutes the next change asks for no proof; the same password is refused at its field.
      await button(page, 'Change password').click();
      await see(page, 'Identity confirmed');
      check((await page.getByLabel('Current password').count()) === 0, 'proof fields shown with a recent proof');
      await page.getByLabel('New password', { exact: true }).fill(NEXT);
      await page.getByLabel('Confirm the new password').fill(NEXT);
      await submit.click();
      await page.getByText('The new password must be different').waitFor();
      await page.keyboard.press('Escape');
      await dialog(page).waitFor({ state: 'detached' });
    },
  },
  {
    name: 'settings-keys-with-lapsed-proof',
    async run(page, base, shot) {
      await open(page, base, '?demo=chat&proofttl=3#settings');
      await nav(page, 'Privacy & security');
      await button(page, 'Add a security key').click();
      const add = dialog(page).getByRole('button', { name: 'Add', exact: true });
      await page.getByLabel('Current password').fill(PASSWORD);
      await page.getByLabel('Name').fill('   ');
      check(await add.isDisabled(), 'a blank name is accepted');
      await page.getByLabel('Name').fill('  Spare in the safe  ');
      await add.click();
      await toastSays(page, '“Spare in the safe” added.');
      await see(page, 'Spare in the safe');
      // The server's proof lapses before the page's: the removal is refused and the proof asked again.
      await page.waitForTimeout(3200);
      await button(page, 'Remove Spare in the safe').click();
      await see(page, 'Remove “Spare in the safe”?');
      await see(page, 'Identity confirmed');
      await dialog(page).getByRole('button', { name: 'Remove', exact: true }).click();
      await page.locator('.kv-toast-danger', { hasText: "Confirm it's you again" }).waitFor();
      await page.getByLabel('Current password').waitFor();
      await shot('settings-proof-lapsed');
      await page.getByLabel('Current password').fill(PASSWORD);
      await dialog(page).getByRole('button', { name: 'Remove', exact: true }).click();
      await toastSays(page, '“Spare in the safe” removed.');
      await gone(page, 'Spare in the safe');
    },
  },
  {
    name: 'settings-proof-by-code',
    async run(page, base) {
      await open(page, base, '?demo=chat&policy=password_totp#settings');
      await nav(page, 'Privacy & security');
      await see(page, 'Authenticator app registered');
      await button(page, 'Change password').click();
      const code = page.getByLabel('6-digit code');
      await code.pressSequentially('12ab 34 5678');
      await equal(code.inputValue(), '123456', 'code field keeps six digits');
      await code.fill('000000');
      await page.getByLabel('Current password').fill(PASSWORD);
      await page.getByLabel('New password', { exact: true }).fill(NEXT);
      await page.getByLabel('Confirm the new password').fill(NEXT);
      const submit = dialog(page).getByRole('button', { name: 'Change password', exact: true });
      await submit.click();
      await page.getByText('Wrong or already used code').waitFor();
      await equal(code.inputValue(), '', 'refused code emptied');
      check((await fieldError(page, '6-digit code')).includes('Wrong'), 'refused code not at its field');
      await page.audit();
      await code.fill('424242');
      await submit.click();
      await toastSays(page, 'Password changed.');
    },
  },
  {
    name: 'settings-device-removal',
    async run(page, base, shot) {
      await open(page, base, '?demo=signin#settings');
      await see(page, 'Theme');
      await nav(page, 'About');
      await see(page, 'LAPTOP-CAMILLE');
      await button(page, "Remove this device's enrollment").click();
      await see(page, 'Remove the enrollment');
      await button(page, 'Cancel').click();
      await see(page, 'LAPTOP-CAMILLE');
      await button(page, "Remove this device's enrollment").click();
      await shot('settings-device-removal-confirm');
      await button(page, 'Remove the enrollment').click();
      await gone(page, 'LAPTOP-CAMILLE');
      await see(page, 'End-to-end encrypted team messaging');
      await button(page, 'Back').click();
      await see(page, 'Connect this device to your organisation');
    },
  },
  {
    name: 'settings-in-every-device-state',
    async run(page, base) {
      for (const [stage, first] of [
        ['welcome', 'Theme'],
        ['pending', 'Theme'],
        ['signin', 'Theme'],
        ['chat', 'Profile picture'],
      ]) {
        await open(page, base, `?demo=${stage}#settings`);
        await see(page, first);
        await nav(page, 'Profile');
        if (stage !== 'chat') await see(page, 'Sign in to change your profile picture.');
        await nav(page, 'Privacy & security');
        await see(page, 'Device protections');
        if (stage === 'chat') await see(page, 'After 15 min without activity');
        else await see(page, 'shown once you are signed in');
        await nav(page, 'About');
        await see(page, 'Version 0.2.0');
        check((await page.getByText('Device name').count()) === (stage === 'welcome' ? 0 : 1), `device card in state ${stage}`);
        await nav(page, 'Updates');
        await see(page, 'Signed updates delivered');
      }
    },
  },
  {
    name: 'settings-media-without-devices',
    async run(page, base) {
      await open(page, base, '?demo=chat#settings');
      await nav(page, 'Audio and video');
      await see(page, 'Device names appear once');
      await button(page, 'Test the microphone').click();
      await page.getByText('Korvale may not use the microphone').waitFor();
      await button(page, 'Test the microphone').waitFor();
      await equal(page.getByRole('meter').getAttribute('aria-valuenow'), '0', 'meter at rest');
      await button(page, 'Preview the camera').click();
      await page.getByText('Korvale may not use the camera').waitFor();
      await button(page, 'Preview the camera').waitFor();
      await page.audit();
    },
  },
  {
    name: 'settings-media-with-devices',
    async run(page, base) {
      // A stand-in for the platform's devices: unnamed until a capture is allowed,
      // the microphone a tone, the camera a drawn canvas.
      await page.addInitScript(() => {
        if (!navigator.mediaDevices) return;
        let allowed = false;
        const dev = (kind, id, label) => ({ kind, deviceId: id, groupId: 'g', label: allowed ? label : '', toJSON() {} });
        navigator.mediaDevices.enumerateDevices = async () =>
          [dev('audioinput', 'default', 'Default'), dev('audioinput', 'm1', 'Desk microphone'), dev('audioinput', 'm2', 'Headset'), dev('videoinput', 'c1', 'Front camera')];
        navigator.mediaDevices.getUserMedia = async (c) => {
          allowed = true;
          window.__lastCapture = c;
          if (c.audio) {
            const ctx = new AudioContext();
            const osc = ctx.createOscillator();
            const out = ctx.createMediaStreamDestination();
            osc.connect(out);
            osc.start();
            return out.stream;
          }
          const canvas = document.createElement('canvas');
          canvas.getContext('2d').fillRect(0, 0, 10, 10);
          return canvas.captureStream(5);
        };
      });
      await open(page, base, '?demo=chat#settings');
      await nav(page, 'Audio and video');
      const mic = page.getByLabel('Device').first();
      await mic.locator('option', { hasText: 'Microphone 2' }).waitFor({ state: 'attached' });
      check((await mic.locator('option').count()) === 3, 'the "default" device is listed');
      await button(page, 'Test the microphone').click();
      await button(page, 'Stop the test').waitFor();
      await mic.locator('option', { hasText: 'Headset' }).waitFor({ state: 'attached' });
      await page.waitForFunction(() => Number(document.querySelector('[role=meter]')?.getAttribute('aria-valuenow')) > 0);
      await mic.selectOption('m2');
      await page.waitForFunction(() => window.__lastCapture?.audio?.deviceId?.ideal === 'm2');
      await button(page, 'Stop the test').click();
      // the meter falls back once the stopped test's last render lands
      await page.waitForFunction(() => document.querySelector('[role=meter]')?.getAttribute('aria-valuenow') === '0');
      await button(page, 'Test the microphone').waitFor();
      await button(page, 'Preview the camera').click();
      await page.locator('video.cl-av-preview.mirror').waitFor();
      await page.audit();
    },
  },
  {
    // at 700 px the sections sit in one row under no empty band; those out of
    // sight are cued at the edge, and Tab brings each into sight with its ring
    name: 'settings-narrow-window-sections',
    async run(page, base) {
      await page.setViewportSize({ width: 700, height: 600 });
      await open(page, base, '?demo=chat#settings');
      await see(page, 'Profile picture');
      const row = page.getByRole('navigation', { name: 'Settings' });
      const entries = row.getByRole('button');
      const state = () =>
        page.evaluate(() => {
          const box = (e) => e.getBoundingClientRect().toJSON();
          const aside = document.querySelector('.cl-settings-nav');
          const nav = aside.querySelector('nav');
          const buttons = [...nav.querySelectorAll('button')];
          const cue = (side) => {
            const e = aside.querySelector(`.cl-settings-more.${side}`);
            const r = e?.getBoundingClientRect();
            return !!r && r.width > 0 && getComputedStyle(e).visibility === 'visible';
          };
          return {
            aside: box(aside),
            nav: box(nav),
            lowest: Math.max(...buttons.map((b) => b.getBoundingClientRect().bottom)),
            shown: buttons.filter((b) => {
              const r = b.getBoundingClientRect();
              const n = nav.getBoundingClientRect();
              return r.left >= n.left && r.right <= n.right;
            }).length,
            start: cue('start'),
            end: cue('end'),
            focus: document.activeElement?.closest('nav') === nav ? box(document.activeElement) : null,
          };
        });
      let s = await state();
      check(s.aside.bottom - s.lowest <= 32, `${Math.round(s.aside.bottom - s.lowest)} px of band under the sections`);
      check(s.shown < 8 && s.end && !s.start, `${s.shown} of 8 sections in sight, cues start ${s.start} end ${s.end}`);
      await page.audit();

      // from "Back", Tab walks every section: each whole in sight, clear of the cues, with its ring
      await page.getByRole('button', { name: 'Back', exact: true }).focus();
      const names = await entries.allTextContents();
      for (const name of names) {
        await page.keyboard.press('Tab');
        check((await focused(page)).includes(name.trim()), `Tab reached ${await focused(page)}, not ${name}`);
        await page.waitForTimeout(50);
        s = await state();
        const ring = await focusRing(page);
        check(ring.style === 'solid' && ring.width >= 2, `${name}: focus ring ${ring.style} ${ring.width}px`);
        const f = s.focus;
        const clear = { left: s.start ? 40 : 0, right: s.end ? 40 : 0 };
        check(
          f.left - 4 >= s.nav.left + clear.left && f.right + 4 <= s.nav.right - clear.right && f.top - 4 >= s.nav.top && f.bottom + 4 <= s.nav.bottom,
          `${name}: focused at ${Math.round(f.left)}..${Math.round(f.right)} in ${Math.round(s.nav.left)}..${Math.round(s.nav.right)} (cues ${s.start}/${s.end})`,
        );
      }
      await page.keyboard.press('Enter');
      await page.getByRole('heading', { name: names[names.length - 1].trim(), level: 2 }).waitFor();
      s = await state();
      check(s.start && !s.end, `at the end, cues start ${s.start} end ${s.end}`);
      await page.audit();
      // the cue at the start scrolls back for a pointer
      const scrolled = await row.evaluate((n) => n.scrollLeft);
      await page.locator('.cl-settings-more.start').click();
      await page.waitForFunction((x) => document.querySelector('.cl-settings-sections nav').scrollLeft < x - 100, scrolled);
    },
  },
  {
    name: 'settings-keyboard-walk',
    async run(page, base) {
      await open(page, base, '?demo=chat#settings');
      await see(page, 'Profile picture');
      // "Back" lines up with the navigation under it: icons on the same left edge
      const iconLeft = (control) => control.locator('svg').first().evaluate((svg) => Math.round(svg.getBoundingClientRect().left));
      const backLeft = await iconLeft(page.getByRole('button', { name: 'Back', exact: true }));
      const navLeft = await iconLeft(page.getByRole('navigation', { name: 'Settings' }).getByRole('button').first());
      check(backLeft === navLeft, `"Back" starts at ${backLeft} px, the navigation at ${navLeft} px`);
      const tabTo = async (name) => {
        for (let i = 0; i < 30; i++) {
          await page.keyboard.press('Tab');
          if ((await focused(page)).includes(name)) return;
        }
        throw new Error(`${name} not reached; focus on ${await focused(page)}`);
      };
      await tabTo('Privacy & security');
      await page.keyboard.press('Enter');
      await see(page, 'Security keys');
      await tabTo('Change password');
      await page.keyboard.press('Enter');
      await page.getByLabel('Current password').waitFor();
      check((await focused(page)).startsWith('input'), `focus in the dialog on ${await focused(page)}`);
      await page.keyboard.type(PASSWORD);
      await page.keyboard.press('Tab');
      await page.keyboard.type(NEXT);
      await page.keyboard.press('Tab');
      await page.keyboard.type(NEXT);
      await page.keyboard.press('Enter');
      await toastSays(page, 'Password changed.');
      await dialog(page).waitFor({ state: 'detached' });
      check((await focused(page)).includes('Change password'), `focus returned to ${await focused(page)}`);
      await tabTo('Add a security key');
      await page.keyboard.press('Enter');
      await page.getByLabel('Name').waitFor();
      await page.keyboard.press('Escape');
      await dialog(page).waitFor({ state: 'detached' });
      check((await focused(page)).includes('Add a security key'), `focus returned to ${await focused(page)}`);
    },
  },
];
