import '@fontsource-variable/inter';
import './styles/index.css';
import { createRoot } from 'react-dom/client';
import { Page, prefsStore } from './app/AppRoot';
import { parseRoutes, STANDBY_ROUTE } from './app/routes';
import { shellBridge } from './backend/bridge';
import { loadDemoBackend, UiBackend } from './backend/UiBackend';
import { applyTheme, themeInForce } from './app/prefs';

// Outside the shell the demo backend answers; inside, its code never loads.
// Events sent to the page before it has loaded wait for it, in order.
if (!shellBridge()) {
  window.korDemoEmit = (event: string, payload?: unknown) => void loadDemoBackend().then((d) => d.emit(event, payload));
  void import('./backend/demo').then((m) => m.startDemoMode());
}

function show() {
  const routes = parseRoutes(window.location.hash);
  // A call window's call starts before the page draws it.
  const call = routes.call;
  if (call && shellBridge()) void import('./screens/CallWindows').then((m) => m.startCallAtOnce(call, prefsStore.get));
  const root = document.getElementById('root');
  if (root) createRoot(root).render(<Page routes={routes} />);
}

// A call window made ready while a call rings, or the incoming-call window
// waiting for the next call, has its code loaded and its theme on, and shows
// nothing until the program gives it its route.
if (window.location.hash === STANDBY_ROUTE) {
  void import('./screens/CallWindows');
  if (shellBridge())
    UiBackend.getPrefs().then(
      (p) => applyTheme(themeInForce(p.theme)),
      () => undefined,
    );
  window.addEventListener('hashchange', show, { once: true });
} else {
  show();
}
