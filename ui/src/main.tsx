import '@fontsource-variable/inter';
import './styles/index.css';
import { createRoot } from 'react-dom/client';
import { Page } from './app/AppRoot';
import { parseRoutes } from './app/routes';
import { shellBridge } from './backend/bridge';
import { demoBackend } from './backend/demo';

const routes = parseRoutes(window.location.hash);

if (!shellBridge()) {
  // Outside the shell: lets a demonstrator fire any event by hand.
  window.korDemoEmit = (event: string, payload?: unknown) => demoBackend.emit(event, payload);
  demoBackend.startTimers();
}

const root = document.getElementById('root');
if (root) createRoot(root).render(<Page routes={routes} />);
