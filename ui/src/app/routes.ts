// Window routes, read from the URL fragment once when the page loads.

export interface IncomingRoute {
  conversation: string;
  from: string;
  kind: string;
  title: string;
}

export interface CallRoute {
  conversation: string;
  title: string;
  kind: string;
  video: boolean;
}

function routeParams(hash: string, prefix: string): URLSearchParams | null {
  if (!hash.startsWith(prefix)) return null;
  let rest = hash.slice(prefix.length);
  if (rest.startsWith('&')) rest = rest.slice(1);
  return new URLSearchParams(rest);
}

export function parseIncomingRoute(hash: string): IncomingRoute | null {
  const q = routeParams(hash, '#incoming');
  const c = q?.get('c');
  if (!q || !c) return null;
  return { conversation: c, from: q.get('f') ?? '', kind: q.get('k') ?? 'direct', title: q.get('t') ?? '' };
}

export function parseCallRoute(hash: string): CallRoute | null {
  const q = routeParams(hash, '#call');
  const c = q?.get('c');
  if (!q || !c) return null;
  return { conversation: c, title: q.get('t') ?? '', kind: q.get('k') ?? 'direct', video: q.get('v') === '1' };
}

// The route of a call window made ready before its call: it waits for its
// real route.
export const STANDBY_ROUTE = '#standby';

export function isSettingsRoute(hash: string): boolean {
  return hash === '#settings';
}

export interface PageRoutes {
  incoming: IncomingRoute | null;
  call: CallRoute | null;
  settings: boolean;
}

export function parseRoutes(hash: string): PageRoutes {
  return { incoming: parseIncomingRoute(hash), call: parseCallRoute(hash), settings: isSettingsRoute(hash) };
}
