// The organisation's administration pages under "/v1/admin", as the console
// window shows them: a page with its scripts and stylesheet, a JSON endpoint,
// a page that runs a security-key step through the program, and two
// endpoints for the console's tests (an echo of what arrived, and a slow
// answer). Every page needs a signed-in administrator.
#include "orgserver.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kor::orgserver {

namespace {

// Answers requests for the administration pages over httplib: the pages are string constants sent
// by one helper, and the overview figures are computed from the server's shared state under its
// mutex. A request first passes the wrapper made in add_admin_routes, which asks admin_of for the
// account behind the session, and only then reaches its handler. In the browser, the shared texts
// script loads first, settles theme and language, then starts the page's own script, which reads
// lists and posts actions. The element ids in the markup, the keys of the text tables and the
// scripts depend on each other, so a rename has to be made in all of them.
constexpr const char* kPageCsp = "default-src 'self'; script-src 'self'; style-src 'self'";

// Both pages follow the application's look and language: the console
// window answers "/__kor/appearance" with its theme and language (a plain
// browser falls back to its colour scheme and language) and serves the
// application's own font at "/__kor/font.woff2". Every text is given in
// English and French in the script; the markup holds the English ones.
constexpr const char* kIndexPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Administration</title>
<meta name="color-scheme" content="dark light">
<link rel="stylesheet" href="style.css"><script src="texts.js" defer></script><script src="app.js" defer></script></head>
<body><main>
<header><h1 data-t="title">Administration</h1><button id="close" type="button" class="ghost" data-t="close">Close</button></header>
<p id="status" class="muted" role="status" data-t="loading">Loading…</p>
<section id="users-section" aria-labelledby="users-title" hidden>
  <h2 id="users-title" tabindex="-1" data-t="users">Users</h2>
  <form id="add-user"><label for="new-user" data-t="newUser">New user</label>
    <input id="new-user" name="username" autocomplete="off" required maxlength="32" pattern="[A-Za-z0-9._\-]+">
    <button type="submit" data-t="addUser">Add user</button></form>
  <p id="user-result" class="result" role="status"></p>
  <table><thead><tr><th data-t="user">User</th><th data-t="name">Name</th><th data-t="devices">Devices</th><th data-t="actions">Actions</th></tr></thead><tbody id="users"></tbody></table>
  <div id="invite" class="invite" hidden><h3 id="invite-title" data-t="link">Enrollment link</h3>
    <p class="muted" data-t="linkHint">Send this link to the person; it works once. Their app then shows a 6-digit code: approve their device below with it.</p>
    <textarea id="invite-link" aria-labelledby="invite-title" readonly rows="3"></textarea>
    <button id="copy" type="button" data-t="copy">Copy the link</button></div>
</section>
<section id="devices-section" aria-labelledby="devices-title" hidden>
  <h2 id="devices-title" tabindex="-1" data-t="devicesTitle">Devices</h2>
  <table><thead><tr><th data-t="device">Device</th><th data-t="user">User</th><th data-t="computer">Computer</th><th data-t="state">State</th><th data-t="actions">Actions</th></tr></thead><tbody id="devices"></tbody></table>
</section>
<p id="step-up" hidden><a href="webauthn" data-t="stepUp">Confirm with a security key</a></p>
<dialog id="ask" aria-labelledby="ask-title" aria-describedby="ask-text"><form id="ask-form" method="dialog">
  <h2 id="ask-title"></h2><p id="ask-text"></p>
  <div id="ask-code-field"><label for="ask-code" data-t="code">Code shown by the device</label>
    <input id="ask-code" inputmode="numeric" autocomplete="off" maxlength="12" aria-describedby="ask-error"></div>
  <p id="ask-error" class="bad" role="alert"></p>
  <div class="actions"><button id="ask-cancel" type="button" class="ghost" data-t="cancel">Cancel</button><button id="ask-ok" type="submit"></button></div>
</form></dialog>
</main></body></html>
)";

// Has to load before the page's own script: deferred scripts run in document order, and the names
// declared here share one global scope with it, so a page script that declares one of them again
// with const or let does not run. say looks a key up in the page's language, then in English, then
// shows the key itself; arguments replace {0} to {9}, so a count of 1 gives "1 device" and 3 gives
// "3 devices". The literal must not contain a closing parenthesis directly followed by a double
// quote, which would end the raw string.
constexpr const char* kTexts = R"(
const TEXTS = {
  en: {title: 'Administration', close: 'Close', back: 'Back to the administration', loading: 'Loading…',
    users: 'Users', newUser: 'New user', addUser: 'Add user', user: 'User', name: 'Name', devices: 'Devices',
    actions: 'Actions', link: 'Enrollment link', linkFor: 'Enrollment link for {0}',
    linkHint: 'Send this link to the person; it works once. Their app then shows a 6-digit code: approve their device below with it.',
    copy: 'Copy the link', devicesTitle: 'Devices', device: 'Device', computer: 'Computer', state: 'State',
    stepUp: 'Confirm with a security key', code: 'Code shown by the device', cancel: 'Cancel',
    deviceOne: '{0} device', deviceMany: '{0} devices', userOne: '{0} user', userMany: '{0} users',
    administrator: '{0} (administrator)', thisDevice: 'this device',
    pending: 'waiting for approval', active: 'active', revoked: 'revoked',
    locked: 'locked: too many wrong codes (revoke it and send a new link)',
    invite: 'Invite', inviteLabel: 'Invite {0}: make an enrollment link',
    approve: 'Approve', approveLabel: 'Approve {0} of {1}', revoke: 'Revoke', revokeLabel: 'Revoke {0} of {1}',
    approveTitle: 'Approve {0} of {1}',
    approveText: 'Ask {1} to read you the 6-digit code that their app shows, and type it here. Approve only if it is the code they read.',
    revokeTitle: 'Revoke {0} of {1}?', revokeText: 'This device can no longer reach the server, and its sessions end.',
    codeMissing: 'Type the 6 digits of the code.',
    added: 'Added {0}. Initial password (to change at the first sign-in): {1}', approved: 'Approved {0} of {1}.',
    revokedDone: 'Revoked {0} of {1}.',
    failed: 'The server could not be reached. Check the connection and reload the page.',
    stepUpTitle: 'Confirm with your security key', stepUpWait: 'Touch your security key when it blinks…',
    stepUpDone: 'Your security key confirmed it is you.', again: 'Try again',
    err: {unknown_code: 'This code is not the one of this device. Check the code the person reads to you and try again.',
      too_many_codes: 'Too many wrong codes were tried for this device: it can no longer be approved. Revoke it and send its person a new enrollment link.',
      own_device: 'This is the device you are using: revoking it would lock you out.',
      unknown_device: 'This device is no longer on the server. The list has been read again.',
      unknown_user: 'This user is no longer on the server.',
      user_exists: 'The user {0} exists already.', invalid_username: 'Use letters, digits, dots, dashes or underscores only.',
      admin_required: 'Your session has ended or you are no longer an administrator. Sign in again in the app.',
      not_connected: 'The app is not connected to the server right now. Try again once it is.',
      unreachable: 'The server could not be reached. Check the connection and try again.',
      busy: 'The app is busy with other requests. Try again in a moment.',
      no_security_key: 'This device has no security key registered with the organisation, so it cannot confirm this way.',
      key_cancelled: 'The security key request was cancelled.',
      key_timeout: 'The security key was not touched in time.',
      wrong_rp_id: 'The page asked for a key of another organisation; nothing was sent to the key.',
      key_not_registered: 'This security key is not registered for your account. Use the key you registered, or register this one in the app (Settings › Privacy & security).',
      key_not_found: 'No security key is plugged in. Plug in your key and try again.',
      key_no_uv: 'The security key did not verify you (PIN or fingerprint). Try again.',
      key_pin_blocked: 'The security key has no PIN attempt left: it must be reset before it can be used again.',
      key_pin_policy: 'The security key refused this PIN.',
      key_not_fido2: 'This key is not a FIDO2 security key.',
      key_error: 'The security key did not answer as expected. Unplug it, plug it in again and try again.',
      bad_request: 'The page sent a request the app does not accept.',
      other: 'The confirmation did not succeed (code {0}).'}},
  fr: {title: 'Administration', close: 'Fermer', back: 'Retour à l’administration', loading: 'Chargement…',
    users: 'Utilisateurs', newUser: 'Nouvel utilisateur', addUser: 'Ajouter', user: 'Utilisateur', name: 'Nom',
    devices: 'Appareils', actions: 'Actions', link: 'Lien d’inscription', linkFor: 'Lien d’inscription pour {0}',
    linkHint: 'Envoyez ce lien à la personne ; il ne sert qu’une fois. Son application affiche ensuite un code à 6 chiffres : approuvez son appareil ci-dessous avec ce code.',
    copy: 'Copier le lien', devicesTitle: 'Appareils', device: 'Appareil', computer: 'Ordinateur', state: 'État',
    stepUp: 'Confirmer avec une clé de sécurité', code: 'Code affiché par l’appareil', cancel: 'Annuler',
    deviceOne: '{0} appareil', deviceMany: '{0} appareils', userOne: '{0} utilisateur', userMany: '{0} utilisateurs',
    administrator: '{0} (administrateur)', thisDevice: 'cet appareil',
    pending: 'en attente d’approbation', active: 'actif', revoked: 'révoqué',
    locked: 'bloqué : trop de codes erronés (révoquez-le et envoyez un nouveau lien)',
    invite: 'Inviter', inviteLabel: 'Inviter {0} : créer un lien d’inscription',
    approve: 'Approuver', approveLabel: 'Approuver {0} de {1}', revoke: 'Révoquer', revokeLabel: 'Révoquer {0} de {1}',
    approveTitle: 'Approuver {0} de {1}',
    approveText: 'Demandez à {1} de vous lire le code à 6 chiffres affiché par son application, et saisissez-le ici. N’approuvez que si c’est le code lu.',
    revokeTitle: 'Révoquer {0} de {1} ?', revokeText: 'Cet appareil ne peut plus joindre le serveur et ses sessions prennent fin.',
    codeMissing: 'Saisissez les 6 chiffres du code.',
    added: '{0} ajouté. Mot de passe initial (à changer à la première connexion) : {1}', approved: '{0} de {1} approuvé.',
    revokedDone: '{0} de {1} révoqué.',
    failed: 'Le serveur est injoignable. Vérifiez la connexion et rechargez la page.',
    stepUpTitle: 'Confirmer avec votre clé de sécurité', stepUpWait: 'Touchez votre clé de sécurité quand elle clignote…',
    stepUpDone: 'Votre clé de sécurité a confirmé que c’est bien vous.', again: 'Réessayer',
    err: {unknown_code: 'Ce code n’est pas celui de cet appareil. Vérifiez le code que la personne vous lit et réessayez.',
      too_many_codes: 'Trop de codes erronés ont été essayés pour cet appareil : il ne peut plus être approuvé. Révoquez-le et envoyez à la personne un nouveau lien d’inscription.',
      own_device: 'C’est l’appareil que vous utilisez : le révoquer vous bloquerait.',
      unknown_device: 'Cet appareil n’est plus sur le serveur. La liste a été relue.',
      unknown_user: 'Cet utilisateur n’est plus sur le serveur.',
      user_exists: 'L’utilisateur {0} existe déjà.', invalid_username: 'Utilisez seulement des lettres, chiffres, points, tirets ou soulignés.',
      admin_required: 'Votre session a pris fin ou vous n’êtes plus administrateur. Reconnectez-vous dans l’application.',
      not_connected: 'L’application n’est pas connectée au serveur pour le moment. Réessayez une fois connectée.',
      unreachable: 'Le serveur est injoignable. Vérifiez la connexion et réessayez.',
      busy: 'L’application traite d’autres demandes. Réessayez dans un instant.',
      no_security_key: 'Cet appareil n’a aucune clé de sécurité enregistrée auprès de l’organisation : il ne peut pas confirmer ainsi.',
      key_cancelled: 'La demande à la clé de sécurité a été annulée.',
      key_timeout: 'La clé de sécurité n’a pas été touchée à temps.',
      wrong_rp_id: 'La page demandait une clé d’une autre organisation ; rien n’a été envoyé à la clé.',
      key_not_registered: 'Cette clé de sécurité n’est pas enregistrée pour votre compte. Utilisez la clé enregistrée, ou enregistrez celle-ci dans l’application (Paramètres › Confidentialité et sécurité).',
      key_not_found: 'Aucune clé de sécurité n’est branchée. Branchez votre clé et réessayez.',
      key_no_uv: 'La clé de sécurité ne vous a pas vérifié (code PIN ou empreinte). Réessayez.',
      key_pin_blocked: 'La clé de sécurité n’a plus d’essai de code PIN : elle doit être réinitialisée avant de resservir.',
      key_pin_policy: 'La clé de sécurité a refusé ce code PIN.',
      key_not_fido2: 'Cette clé n’est pas une clé de sécurité FIDO2.',
      key_error: 'La clé de sécurité n’a pas répondu comme prévu. Débranchez-la, rebranchez-la et réessayez.',
      bad_request: 'La page a envoyé une demande que l’application n’accepte pas.',
      other: 'La confirmation n’a pas abouti (code {0}).'}},
};
let texts = TEXTS.en;
const $ = (id) => document.getElementById(id);
const say = (key, ...args) => String(texts[key] ?? TEXTS.en[key] ?? key).replace(/\{(\d)\}/g, (_, i) => args[i]);
const count = (n, one, many) => say(n === 1 ? one : many, n);
/** A refusal in a sentence of the page's language: the error code's own, else the code
 *  in a general one. The server's words (in its language) are never put into a sentence. */
function sentence(code, reason) {
  const own = texts.err[code] ?? TEXTS.en.err[code];
  if (own) return own.replace('{0}', reason ?? '');
  return texts.err.other.replace('{0}', /^[a-z0-9_]{1,40}$/.test(code || '') ? code : '?');
}
const post = (path, body) => fetch(path, {method: 'POST', headers: {'content-type': 'application/json'},
                                          body: JSON.stringify(body)})
  .then((r) => r.json().catch(() => ({})).then((j) => {
    if (!r.ok) { const e = new Error(sentence(j.error)); e.code = j.error; throw e; }
    return j;
  }));
/** Takes the console's theme and language (or the browser's), then runs `start`. */
function withAppearance(start) {
  const apply = (a) => {
    // the application's theme (its default for one it does not know); in a
    // plain browser none, and the stylesheet follows the browser's scheme
    const theme = ['blackdark', 'midnight', 'light', 'pearl'].includes(a.theme) ? a.theme : 'theme' in a ? 'blackdark' : null;
    const lang = TEXTS[a.language] ? a.language : (TEXTS[(navigator.language || 'en').slice(0, 2)] ? navigator.language.slice(0, 2) : 'en');
    if (theme) document.documentElement.dataset.theme = theme;
    document.documentElement.lang = lang;
    texts = TEXTS[lang];
    for (const e of document.querySelectorAll('[data-t]')) e.textContent = say(e.dataset.t);
    document.title = say('title');
    start();
  };
  fetch('/__kor/appearance').then((r) => (r.ok ? r.json() : {})).catch(() => ({})).then(apply, () => apply({}));
}
// Alt+Left goes back, as in the application's other windows.
document.addEventListener('keydown', (e) => { if (e.altKey && e.key === 'ArrowLeft') history.back(); });
)";

// load reads overview, users and devices in parallel, and each branch catches its own failure, so
// one failed read leaves the other two shown. render compares the list's JSON with what it drew
// last and leaves the table alone when they are equal, so the four-second poll does not rebuild
// rows for nothing. After an approval the order is post, result, load, deviceRow: the reload may
// make new rows, and one looked up before it could already be detached. Server values go in
// through textContent, value, dataset or setAttribute, so they are shown as text and not parsed as
// markup.
constexpr const char* kScript = R"(
function cell(row, text) { const td = document.createElement('td'); td.textContent = text; row.appendChild(td); return td; }
function button(td, text, label, action) {
  const b = document.createElement('button'); b.type = 'button'; b.textContent = text;
  b.setAttribute('aria-label', label); b.addEventListener('click', action); td.appendChild(b); return b;
}
function result(text, bad) { const p = $('user-result'); p.textContent = text; p.classList.toggle('bad', !!bad); }
function invite(username) {
  post('api/invite', {username}).then((j) => {
    $('invite').hidden = false; $('invite-title').textContent = say('linkFor', username);
    $('invite-link').value = j.link; $('invite-link').select();
  }).catch((e) => result(e.message, true));
}
/** The row of a device in the list as it stands, if it is there. */
function deviceRow(id) { return [...$('devices').rows].find((r) => r.dataset.device === id); }
/**
 * The in-page question: `run` gets the typed code (with `code`) and answers a
 * refusal, or the element that takes the focus once the dialog is closed. By
 * default the focus goes back to the opener, or to the "Devices" heading when
 * a reload of the list has replaced the opener. A dialog closed while `run`
 * is under way gives the focus away once it has ended.
 */
let asked = 0;
function ask({title, text, ok, danger, code, run, opener}) {
  const d = $('ask');
  const turn = ++asked;
  const current = () => turn === asked;  // no other question has been asked since
  let after = null, running = false;
  const settle = () => ([after, opener].find((e) => e && e.isConnected) || $('devices-title')).focus();
  $('ask-title').textContent = title; $('ask-text').textContent = text;
  $('ask-ok').textContent = ok; $('ask-ok').classList.toggle('danger', !!danger);
  $('ask-code-field').hidden = !code; $('ask-code').value = ''; $('ask-error').textContent = '';
  $('ask-form').onsubmit = (ev) => {
    ev.preventDefault();
    const typed = $('ask-code').value.replace(/\D/g, '');
    if (code && typed.length !== 6) { $('ask-error').textContent = say('codeMissing'); $('ask-code').focus(); return; }
    $('ask-ok').disabled = true; running = true;
    run(typed).then((target) => {
      running = false; after = target;
      if (!current()) return;
      if (d.open) d.close(); else settle();
    }, (e) => {
      running = false;
      if (!current() || !d.open) { result(e.message, true); if (current()) settle(); return; }
      $('ask-error').textContent = e.message;
      if (code) { $('ask-code').select(); $('ask-code').focus(); }
    }).finally(() => { $('ask-ok').disabled = false; });
  };
  $('ask-cancel').onclick = () => d.close();
  d.onclose = () => { if (!running) settle(); };
  d.showModal();
  (code ? $('ask-code') : $('ask-cancel')).focus();
}
/**
 * Shows `list` in the table body `id` with `fill` unless it is what the body
 * shows already, so that a reading that changed nothing leaves the page as
 * it is. The focus stays on the same control of the same row when the rows
 * are made anew.
 */
const shown = {};
function render(id, list, fill) {
  const text = JSON.stringify(list);
  if (shown[id] === text) return;
  shown[id] = text;
  const body = $(id), focused = document.activeElement;
  const inside = focused && body.contains(focused) && focused !== body;
  const row = inside ? focused.closest('tr') : null;
  const key = row ? row.dataset.key : null, label = inside ? focused.getAttribute('aria-label') : null;
  body.replaceChildren();
  fill(body);
  if (!inside) return;
  const again = [...body.rows].find((r) => r.dataset.key === key);
  const control = again && label ? [...again.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === label) : null;
  (control || again || $(id === 'devices' ? 'devices-title' : 'users-title')).focus();
}
/** Writes the status line when its text changes: a screen reader reads out each write of it. */
function tell(text) {
  if ($('status').textContent !== text) $('status').textContent = text;
}
/** Reads the lists again; resolves once all three are shown (or have failed). */
function load() {
  return Promise.all([fetch('api/overview').then((r) => r.json()).then((o) => {
    tell(count(o.devices, 'deviceOne', 'deviceMany') + ', ' + count(o.users, 'userOne', 'userMany'));
    // the step is offered only to an account with a key to confirm with
    $('step-up').hidden = o.security_key !== true;
    document.title = say('title') + ': ready';
  }).catch(() => { tell(say('failed')); }),
  fetch('api/users').then((r) => { if (!r.ok) throw new Error(r.status); return r.json(); }).then((list) => {
    $('users-section').hidden = false;
    render('users', list, (body) => { for (const u of list) {
      const row = document.createElement('tr'); row.dataset.key = u.username;
      cell(row, u.can_admin ? say('administrator', u.username) : u.username); cell(row, u.display_name);
      cell(row, count(u.devices, 'deviceOne', 'deviceMany'));
      button(cell(row, ''), say('invite'), say('inviteLabel', u.username), () => invite(u.username));
      body.appendChild(row);
    } });
  }).catch(() => { tell(say('failed')); }),
  fetch('api/devices').then((r) => { if (!r.ok) throw new Error(r.status); return r.json(); }).then((list) => {
    $('devices-section').hidden = false;
    render('devices', list, (body) => { for (const d of list) {
      // a row takes the focus after an action on its device (the list is read again)
      const row = document.createElement('tr'); row.dataset.device = d.id; row.dataset.key = d.id; row.tabIndex = -1;
      cell(row, d.id); cell(row, d.username); cell(row, d.hostname || '—');
      cell(row, say(d.status));
      const actions = cell(row, '');
      if (d.status === 'pending') {
        const b = button(actions, say('approve'), say('approveLabel', d.id, d.username), () => ask({
          title: say('approveTitle', d.id, d.username), text: say('approveText', d.id, d.username), ok: say('approve'),
          code: true, opener: b,
          run: (code) => post('api/approve', {device: d.id, code})
            .then(() => { result(say('approved', d.id, d.username)); return load(); }).then(() => deviceRow(d.id)),
        }));
      }
      if (d.current) {
        const own = document.createElement('span'); own.className = 'muted'; own.textContent = say('thisDevice');
        actions.appendChild(own);
      } else if (d.status !== 'revoked') {
        const b = button(actions, say('revoke'), say('revokeLabel', d.id, d.username), () => ask({
          title: say('revokeTitle', d.id, d.username), text: say('revokeText'), ok: say('revoke'), danger: true, opener: b,
          run: () => post('api/revoke', {device: d.id})
            .then(() => { result(say('revokedDone', d.id, d.username)); return load(); }).then(() => deviceRow(d.id)),
        }));
        b.classList.add('danger');
      }
      body.appendChild(row);
    } });
  }).catch(() => { tell(say('failed')); })]);
}
$('add-user').addEventListener('submit', (ev) => {
  ev.preventDefault(); const name = $('new-user').value.trim();
  post('api/users', {username: name}).then((j) => {
    result(say('added', name, j.password));
    $('new-user').value = ''; load(); invite(name);
  }).catch((e) => result(e.code === 'user_exists' ? sentence('user_exists', name) : e.message, true));
});
$('copy').addEventListener('click', () => {
  $('invite-link').select();
  (navigator.clipboard ? navigator.clipboard.writeText($('invite-link').value) : Promise.reject())
    .catch(() => document.execCommand('copy'));
});
$('close').addEventListener('click', () => fetch('/__kor/close', {method: 'POST'}));
fetch('/__kor/activity', {method: 'POST'}).catch(() => undefined);
// A device that enrolls, is approved elsewhere or locks shows without a
// reload; nothing is read while a question is open.
withAppearance(() => {
  load();
  setInterval(() => { if (!$('ask').open && document.visibilityState === 'visible') load(); }, 4000);
});
)";

// The plain :root block doubles as the "blackdark" theme, which has no block of its own. With
// data-theme="blackdark" set, the media block is excluded by its :not([data-theme]), so a browser
// that prefers light still shows the dark colours; with no attribute that block applies. A new
// theme needs a block here and its name in the list in withAppearance, or it falls back to
// blackdark. Elements that the scripts toggle with the hidden attribute, and the dialog, must not
// get a display rule here: it would override the browser's own display: none and show them all the
// time.
constexpr const char* kStyle = R"(:root { color-scheme: dark;
  --bg: #0A0B0D; --surface: #121418; --border: #23272E; --text: #ECEEF1; --muted: #A1A8B3;
  --button: #1F6FEB; --accent-text: #6DA3FF; --danger: #F5767A; --ring: #6DA3FF; }
:root[data-theme="midnight"] { --bg: #0D1320; --surface: #151D2C; --border: #26324A; --text: #E7ECF4;
  --muted: #9AA7BD; --button: #1F6FEB; --accent-text: #90BAFF; --danger: #F79497; --ring: #90BAFF; }
:root[data-theme="light"] { color-scheme: light; --bg: #F5F6F8; --surface: #FFFFFF; --border: #E1E4EA;
  --text: #12151A; --muted: #555D6B; --button: #1F5FD6; --accent-text: #1C55C0; --danger: #AB2B32; --ring: #1F5FD6; }
:root[data-theme="pearl"] { color-scheme: light; --bg: #F3F1EC; --surface: #FBFAF7; --border: #DFDAD0;
  --text: #1A1916; --muted: #5E5A52; --button: #1F5FD6; --accent-text: #1A51B7; --danger: #9F3131; --ring: #1F5FD6; }
@media (prefers-color-scheme: light) { :root:not([data-theme]) { color-scheme: light;
  --bg: #F5F6F8; --surface: #FFFFFF; --border: #E1E4EA; --text: #12151A; --muted: #555D6B;
  --button: #1F5FD6; --accent-text: #1C55C0; --danger: #AB2B32; --ring: #1F5FD6; } }
@font-face { font-family: "Inter Variable"; font-style: normal; font-weight: 100 900; font-display: swap;
  src: url("/__kor/font.woff2") format("woff2-variations"); }
body { margin: 0; background: var(--bg); color: var(--text);
  font: 14px/1.5 "Inter Variable", "Segoe UI", system-ui, -apple-system, sans-serif; }
main { max-width: 960px; margin: 0 auto; padding: 1.5rem 2rem; }
header { display: flex; align-items: center; justify-content: space-between; gap: 1rem; }
h1 { font-size: 1.5rem; margin: 0; color: var(--text); }
h2 { font-size: 1.1rem; margin: 1.8rem 0 .6rem; color: var(--text); }
h3 { font-size: 1rem; margin: 0 0 .4rem; color: var(--text); }
.muted { color: var(--muted); }
a { color: var(--accent-text); text-decoration: none; }
a:hover { text-decoration: underline; }
:focus-visible { outline: 2px solid var(--ring); outline-offset: 2px; }
tr:focus-visible { outline-offset: -2px; }
table { width: 100%; border-collapse: collapse; background: var(--surface); border: 1px solid var(--border);
  border-radius: 8px; overflow: hidden; }
th, td { text-align: left; padding: .5rem .75rem; border-bottom: 1px solid var(--border); }
th { color: var(--muted); font-weight: 600; font-size: .85rem; }
button { font: inherit; padding: .35rem .9rem; border-radius: 6px; border: 1px solid var(--button);
  background: var(--button); color: #FFFFFF; cursor: pointer; margin-right: .4rem; }
button:disabled { opacity: .6; cursor: default; }
button.ghost { background: transparent; color: var(--text); border-color: var(--border); }
button.danger { background: transparent; color: var(--danger); border-color: var(--danger); }
input, textarea { font: inherit; color: var(--text); background: var(--surface); border: 1px solid var(--border);
  border-radius: 6px; padding: .35rem .6rem; }
textarea { width: 100%; box-sizing: border-box; font-family: ui-monospace, monospace; font-size: .85rem; }
form { display: flex; gap: .6rem; align-items: center; margin-bottom: .8rem; }
.invite { margin-top: 1rem; padding: 1rem; background: var(--surface); border: 1px solid var(--border); border-radius: 8px; }
.result { padding: .5rem .75rem; border-radius: 6px; background: var(--surface); border: 1px solid var(--border); }
.result:empty, .bad:empty { padding: 0; border: 0; margin: 0; }
.bad { color: var(--danger); }
dialog { background: var(--surface); color: var(--text); border: 1px solid var(--border); border-radius: 10px;
  padding: 1.25rem 1.5rem; max-width: 28rem; }
dialog::backdrop { background: rgb(0 0 0 / .55); }
dialog form { display: block; margin: 0; }
dialog h2 { margin-top: 0; }
dialog label { display: block; margin-bottom: .3rem; }
dialog .actions { display: flex; justify-content: flex-end; margin-top: 1rem; }
)";

// Holds no inline script, style or event handler, because the policy in kPageCsp lets the browser
// use same-origin files only. The result paragraph starts empty, and the stylesheet takes away its
// padding and border until the script writes into it. The retry button starts hidden and appears
// only after a failure.
constexpr const char* kWebauthnPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Confirm with your security key</title>
<meta name="color-scheme" content="dark light">
<link rel="stylesheet" href="style.css"><script src="texts.js" defer></script><script src="webauthn.js" defer></script></head>
<body><main>
<header><h1 data-t="stepUpTitle">Confirm with your security key</h1><a href="./" id="back" data-t="back">Back to the administration</a></header>
<p id="result" class="result" role="status"></p>
<p><button id="again" type="button" data-t="again" hidden>Try again</button></p>
</main></body></html>
)";

// The step starts by itself once theme and language are settled, and again from the button. The
// button is hidden while a request is under way, so a second one cannot be started from the page
// meanwhile. An answer counts as success only if it is an object with a string id; an empty
// object, which post also returns for a successful answer that is not JSON, becomes the key_error
// sentence. A refusal arrives as an Error whose message is already in the page's language. The
// timeout is in milliseconds, so 60000 is one minute. The outcome is shown on the page and posted
// nowhere else.
constexpr const char* kWebauthnScript = R"(
const options = {challenge: 'Y29uc29sZS1jaGFsbGVuZ2U', timeout: 60000, userVerification: 'preferred'};
function confirmWithKey() {
  $('again').hidden = true; $('result').classList.remove('bad'); $('result').textContent = say('stepUpWait');
  post('/__kor/webauthn/get', options).then((c) => {
    if (!c || typeof c.id !== 'string') throw new Error(sentence('key_error'));
    $('result').textContent = say('stepUpDone');
  }).catch((e) => {
    $('result').classList.add('bad'); $('result').textContent = e.message; $('again').hidden = false;
  });
}
$('again').addEventListener('click', confirmWithKey);
withAppearance(confirmWithKey);
)";

// Sends one of the constants above with the headers that the pages, scripts and stylesheet share.
// The type comes before the body, the reverse of set_content; both are const char*, so swapped
// arguments would still compile and send the type as the page.
void serve(httplib::Response& res, const char* type, const char* body) {
  // no-cache lets the browser keep a copy but makes it ask the server again before using it, so a
  // reload passes the administrator check again and shows the constants of the running program.
  res.set_header("Cache-Control", "no-cache");
  // With nosniff the browser goes by the declared type: a script or stylesheet sent with a wrong
  // one is refused instead of guessed, so each route below has to name the right type.
  res.set_header("X-Content-Type-Options", "nosniff");
  // The policy rules out inline scripts and style attributes in the markup, which is why
  // everything is loaded from separate files. Fonts and fetch calls have no directive of their own
  // and fall under default-src, so the "/__kor/" addresses work only while they share the page's
  // origin.
  res.set_header("Content-Security-Policy", kPageCsp);
  // No status is set, so httplib answers 200. The body is read as a null-terminated string, so a
  // constant must not contain a zero byte.
  res.set_content(body, type);
}

}  // namespace

// Finds the administrator behind a request, or nothing if there is no session, if the session's
// user no longer exists, or if the account lacks can_admin. The right is read from the state on
// each call and not remembered with the session, so taking it away works from the next request on.
// It locks st.mu itself, so a caller must not hold that mutex already.
std::optional<User> admin_of(OrgServer& server, const httplib::Request& req) {
  std::optional<std::string> user_id = server.session_user(req);
  // The session is looked up before st.mu is taken, so the lock below covers just the search in
  // the users and the copy of the entry.
  if (!user_id) return std::nullopt;
  State& st = server.state();
  std::lock_guard lock(st.mu);
  auto it = st.users.find(*user_id);
  // A session can outlive its account, so a missing user is an ordinary case here and gives the
  // same empty result as a user without the right.
  if (it == st.users.end() || !it->second.can_admin) return std::nullopt;
  // Returns a copy, made before the lock is released, so the caller can read it without the mutex.
  // It is a snapshot: changes made to it do not reach the state, and later changes in the state do
  // not show in it.
  return it->second;
}

// Registers the routes on the server's httplib instance. The stored handlers keep a reference to
// server, so it has to stay alive and in place as long as requests are answered. Call it before
// the server starts to listen, since httplib reads its handler lists without a lock. A new route
// belongs inside guarded, because nothing else here checks who is asking.
void add_admin_routes(OrgServer& server) {
  auto& http = server.http();
  // Wraps a handler in the administrator check and returns the function to register. The handler
  // is copied into the result, while server is held by reference to the object itself, not to this
  // local lambda, so the wrapper stays valid after add_admin_routes has returned.
  auto guarded = [&server](auto handler) {
    // This lambda is not mutable, so its copy of the handler is const: a handler that is itself a
    // mutable lambda would not compile here.
    return [&server, handler](const httplib::Request& req, httplib::Response& res) {
      // Runs for each request, scripts and stylesheet included. Only the presence of an account
      // matters here; a handler that needs the account itself calls admin_of again, as the
      // overview does.
      if (!admin_of(server, req)) {
        // A missing session and a missing right get the same answer. The code is also a key in the
        // err tables of kTexts, in both languages, so it has to be renamed there too.
        OrgServer::refuse(res, 403, "admin_required");
        // Without this return the handler would run after the refusal and overwrite it with the
        // protected answer.
        return;
      }
      // No lock is held at this point, since admin_of has released it, so the handler is free to
      // take st.mu itself.
      handler(req, res);
    };
  };
  // The trailing slash matters: the page uses relative addresses, so from "/v1/admin/" the name
  // "style.css" leads to "/v1/admin/style.css" and "api/users" to "/v1/admin/api/users". Served at
  // "/v1/admin", the same names would lead to "/v1/style.css" and "/v1/api/users".
  http.Get("/v1/admin/", guarded([](const httplib::Request&, httplib::Response& res) {
             // Both sections start hidden in this markup and are shown by load once their list has
             // arrived, so a failed first read leaves the status line and no empty table.
             serve(res, "text/html; charset=utf-8", kIndexPage);
           }));
  // The type names no charset, so the browser decodes the script with the encoding of the page
  // that loads it, which is UTF-8. The accented French texts therefore need the compiler to keep
  // string literals in UTF-8. In this script, post turns a refused answer into an Error with a
  // sentence for its code: "unknown_code" gets its own text, an unlisted "some_code" appears
  // inside the general one, and a missing or oddly formed code appears there as "?".
  http.Get("/v1/admin/texts.js", guarded([](const httplib::Request&, httplib::Response& res) {
             serve(res, "text/javascript", kTexts);
           }));
  // In ask, the counter tells a late answer from the current question: if question 1 is closed
  // while its post runs and question 2 opens, turn is 1 but asked is 2, so the late answer neither
  // closes the new dialog nor moves the focus. A typed code loses everything but its digits before
  // the length check, so "123 456" is sent as 123456, while "12345" is stopped in the page without
  // a request. A refusal of the current question leaves the dialog open for another try.
  http.Get("/v1/admin/app.js", guarded([](const httplib::Request&, httplib::Response& res) {
             serve(res, "text/javascript", kScript);
           }));
  // Both pages load this one stylesheet. The theme is not chosen here: withAppearance sets
  // data-theme on the root element, and the answer is the same for every theme.
  http.Get("/v1/admin/style.css", guarded([](const httplib::Request&, httplib::Response& res) {
             serve(res, "text/css", kStyle);
           }));
  // Has no trailing slash on purpose of its links: from "/v1/admin/webauthn" the address "./"
  // leads back to "/v1/admin/", and "style.css" and "texts.js" lead to the same files as on the
  // first page.
  http.Get("/v1/admin/webauthn", guarded([](const httplib::Request&, httplib::Response& res) {
             serve(res, "text/html; charset=utf-8", kWebauthnPage);
           }));
  // Relies on $, say, sentence, post and withAppearance from texts.js, which the page lists before
  // it.
  http.Get("/v1/admin/webauthn.js", guarded([](const httplib::Request&, httplib::Response& res) {
             serve(res, "text/javascript", kWebauthnScript);
           }));
  // Supplies the status line and decides whether the link to the security-key step is shown. The
  // page reads it with each poll, so the work under the lock should stay short.
  http.Get("/v1/admin/api/overview", guarded([&server](const httplib::Request& req, httplib::Response& res) {
             // Worked out in full before the lock below is taken, because admin_of locks st.mu
             // itself, and locking a standard non-recursive mutex twice on one thread is undefined
             // behaviour.
             const bool has_key = [&] {
               auto admin = admin_of(server, req);
               // The account is looked up a second time and may have gone since the check in
               // guarded, so the empty case is tested before keys is read and counts as having no
               // key.
               return admin && !admin->keys.empty();
             }();
             State& st = server.state();
             // Held to the end of the handler, so the device count and the user count come from
             // the same moment.
             std::lock_guard lock(st.mu);
             // Everything but "revoked" counts, devices still waiting for approval included: with
             // one pending, one active and one revoked device the result is 2.
             const auto in_use = std::count_if(st.devices.begin(), st.devices.end(),
                                               [](const auto& d) { return d.second.status != "revoked"; });
             // The field names are read by load in kScript. It shows the step only when
             // security_key is exactly true, so this has to stay a boolean. With 2 devices and 1
             // user the page writes "2 devices, 1 user".
             OrgServer::reply(res, 200, Json{{"devices", in_use}, {"users", st.users.size()},
                                             {"security_key", has_key}});
           }));
  // What arrived, with answer headers that the console must filter.
  auto echo = guarded([](const httplib::Request& req, httplib::Response& res) {
    // Starts as an explicit empty object, so a request with none of the listed headers reports {}
    // and not null.
    Json headers = Json::object();
    // Only these names are reported, so a test that needs to see another header has to add it
    // here. httplib compares header names without regard to case, and the answer uses the spelling
    // given here.
    for (const char* name : {"Content-Type", "X-Korvale", "Accept", "Cookie", "X-Other"}) {
      // A header that did not arrive is left out of the object, so a test can tell an absent
      // header from one that arrived empty.
      if (req.has_header(name)) headers[name] = req.get_header_value(name);
    }
    // This header and the four after it are set on each echo, whatever the method or status, so a
    // test can look for them in any echo answer.
    res.set_header("Set-Cookie", "admin=1");
    // With the default status 200 a browser ignores Location; it would act as a redirect with a
    // status such as 302, which a test can ask for through the status parameter.
    res.set_header("Location", "https://elsewhere.test/");
    res.set_header("X-Frame-Options", "DENY");
    // The two escaped bytes are the UTF-8 form of é, so the header value goes beyond ASCII
    // whatever the encoding of the source. A hex escape takes in every hex digit that follows it;
    // here the dot ends the second one, but a letter from a to f in its place would be read as
    // part of it.
    res.set_header("Content-Disposition", std::string("attachment; filename=\"caf\xC3\xA9.txt\""));
    res.set_header("Referrer-Policy", "no-referrer");
    // The status parameter picks the answer's status: "echo?status=404" answers 404 with the same
    // JSON body, and without it the status is 200. target is the request target as sent, query
    // included, so a test can check that path and parameters came through unchanged.
    OrgServer::reply(res, req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200,
                     Json{{"method", req.method}, {"target", req.target}, {"headers", headers}, {"body", req.body}});
  });
  // httplib matches the pattern against the whole path without the query, so the trailing .* also
  // lets in longer paths such as "/v1/admin/echo/a/b". The three registrations each keep their own
  // copy of the guarded handler, and the method in the answer tells which one ran.
  http.Get(R"(/v1/admin/echo.*)", echo);
  http.Post(R"(/v1/admin/echo.*)", echo);
  http.Delete(R"(/v1/admin/echo.*)", echo);
  // Answers with plain text and without the headers that serve adds, as it is not one of the
  // pages.
  http.Get("/v1/admin/slow", guarded([](const httplib::Request&, httplib::Response& res) {
             // Sleeps on the httplib worker thread that handles the request, so that worker is
             // taken for 1.5 seconds. No lock is held meanwhile, so other requests can still read
             // the state.
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             res.set_content("done", "text/plain");
           }));
}

}  // namespace kor::orgserver
