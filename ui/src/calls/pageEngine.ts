// The one call engine of a page, kept outside the call window: a window given
// its call starts the engine at once, before its first render, and the window
// follows it once shown (its view, and the error that ended its start).

import type { CallEngineLike, CallView } from './types';

export interface EngineWatcher {
  view: (view: CallView) => void;
  failed: (error: unknown) => void;
}

let engine: CallEngineLike | null = null;
let latestView: CallView | null = null;
let unheardFailure: { error: unknown } | null = null;
let watcher: EngineWatcher | null = null;

/** The engine of the page's call, while it has one. */
export function pageEngine(): CallEngineLike | null {
  return engine;
}

/**
 * Makes the page's engine with `make` and starts it; nothing when the page
 * has one already. A start that fails leaves the call and lets the engine go;
 * its error waits for the window when none watches yet.
 */
export function startPageEngine(make: (onChange: (view: CallView) => void) => CallEngineLike, video: boolean): void {
  if (engine) return;
  latestView = null;
  unheardFailure = null;
  const created = make((view) => {
    latestView = view;
    watcher?.view(view);
  });
  engine = created;
  created.start(video).catch((error: unknown) => {
    void created.leave();
    if (engine === created) engine = null;
    if (watcher) watcher.failed(error);
    else unheardFailure = { error };
  });
}

/** The page's call is over: the next start makes a new engine. */
export function forgetPageEngine(): void {
  engine = null;
}

/** Follows the engine: its last view and an unheard failure at once, then each change. Returns the end of it. */
export function watchPageEngine(w: EngineWatcher): () => void {
  watcher = w;
  if (latestView) w.view(latestView);
  const failure = unheardFailure;
  unheardFailure = null;
  if (failure) w.failed(failure.error);
  return () => {
    if (watcher === w) watcher = null;
  };
}
