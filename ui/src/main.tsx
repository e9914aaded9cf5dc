import '@fontsource-variable/inter';
import './styles/index.css';
import { createRoot } from 'react-dom/client';
import { Page } from './app/AppRoot';
import { parseRoutes } from './app/routes';
import { startDemoMode } from './backend/demo';

const routes = parseRoutes(window.location.hash);

startDemoMode();

const root = document.getElementById('root');
if (root) createRoot(root).render(<Page routes={routes} />);
