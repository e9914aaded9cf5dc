import '@fontsource-variable/inter';
import './styles/index.css';
import { createRoot } from 'react-dom/client';
import { Page } from './app/AppRoot';
import { parseRoutes } from './app/routes';
import { shellBridge } from './backend/bridge';
import { loadDemoBackend } from './backend/UiBackend';

const routes = parseRoutes(window.location.hash);

// Outside the shell the demo backend answers; inside, its code never loads.
// Events sent to the page before it has loaded wait for it, in order.
if (!shellBridge()) {
  window.korDemoEmit = (event: string, payload?: unknown) => void loadDemoBackend().then((d) => d.emit(event, payload));
  void import('./backend/demo').then((m) => m.startDemoMode());
}

const root = document.getElementById('root');
if (root) createRoot(root).render(<Page routes={routes} />);
