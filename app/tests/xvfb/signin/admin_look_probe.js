// Injected into the administration console window (the organisation
// server's pages): once the page has taken the application's appearance,
// notes the colours it draws with and a heading's text, then reports
// activity so that the main window's probe knows the note is written.
(async function () {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const heading = () => document.getElementById('users-title');
  for (let i = 0; i < 200 && !(document.documentElement.dataset.theme && heading()); i++) await sleep(100);
  await sleep(300);  // the stylesheet's transitions settle
  const body = getComputedStyle(document.body);
  const look = {
    theme: document.documentElement.dataset.theme || null,
    lang: document.documentElement.lang,
    users: heading() ? heading().textContent : null,
    background: body.backgroundColor,
    text: body.color,
  };
  document.title = 'probe-note admin-look ' + JSON.stringify(look);
  await sleep(200);
  fetch('/__kor/activity', { method: 'POST' }).catch(() => undefined);
})();
