// The root of every window: picks the screen from the window route and the
// device status, owns the preferences of the page and runs the idle lock.

import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { UiBackend } from '../backend/UiBackend';
import type { DeviceStatus } from '../backend/types';
import { Callout, ErrorBoundary, ToastHost } from '../components';
import { I18nProvider } from '../i18n/I18nProvider';
import { DICTIONARIES, languageInForce } from '../i18n/i18n';
import { startIdleLock } from './idleLock';
import { applyTheme, DEFAULT_PREFS, themeInForce, type Prefs } from './prefs';
import type { PageRoutes } from './routes';
import { KeyPromptDialog } from '../screens/KeyPromptDialog';
import { WelcomeScreen } from '../screens/onboarding/WelcomeScreen';
import { PendingScreen } from '../screens/onboarding/PendingScreen';
import { SignInScreen } from '../screens/signin/SignInScreen';
import { PasswordRequiredScreen } from '../screens/signin/PasswordRequiredScreen';
import { ChatScreen } from '../screens/ChatScreen';
import { SettingsScreen } from '../screens/SettingsScreen';
import { CallWindow, IncomingWindow } from '../screens/CallWindows';

// The preferences live outside the root so that the text context around it
// follows the language preference.
type PrefsListener = () => void;
let currentPrefs: Prefs = { ...DEFAULT_PREFS };
const prefsListeners = new Set<PrefsListener>();

export const prefsStore = {
  get: (): Prefs => currentPrefs,
  set(next: Prefs | ((p: Prefs) => Prefs)) {
    currentPrefs = typeof next === 'function' ? next(currentPrefs) : next;
    for (const l of prefsListeners) l();
  },
  subscribe(l: PrefsListener) {
    prefsListeners.add(l);
    return () => prefsListeners.delete(l);
  },
};

export function usePrefs(): Prefs {
  return useSyncExternalStore(prefsStore.subscribe, prefsStore.get, prefsStore.get);
}

/** Asks for confirmation, then forgets the device. Answers whether it ran. */
export async function forgetDeviceStep(): Promise<boolean> {
  const fr = document.documentElement.lang === 'fr';
  const ok = window.confirm(fr ? "Retirer l'enrôlement de ce poste ?" : "Remove this device's enrollment?");
  if (!ok) return false;
  try {
    await UiBackend.forgetDevice();
  } catch {
    // nothing more can be done: the status read next tells what is left
  }
  return true;
}

function IdleLock({ active, onExpire }: { active: boolean; onExpire: (minutes: number) => void }) {
  const onExpireRef = useRef(onExpire);
  onExpireRef.current = onExpire;
  useEffect(() => {
    if (!active) return;
    return startIdleLock(
      {
        orgPolicies: UiBackend.orgPolicies,
        signOut: UiBackend.signOut,
        listen: UiBackend.listen,
        target: window,
      },
      (m) => onExpireRef.current(m),
    );
  }, [active]);
  return null;
}

export function AppRoot({ routes }: { routes: PageRoutes }) {
  const prefs = usePrefs();
  const [info, setInfo] = useState<DeviceStatus | null>(null);
  const [showSettings, setShowSettings] = useState(routes.settings);
  const [signedIn, setSignedIn] = useState(false);
  const [passwordMin, setPasswordMin] = useState<number | null>(null);
  const [lockedAfter, setLockedAfter] = useState<number | null>(null);

  const refresh = useCallback(async (): Promise<DeviceStatus | null> => {
    try {
      const status = await UiBackend.appInfo();
      setInfo(status);
      setSignedIn(!!status?.signed_in);
      return status;
    } catch {
      return null;
    }
  }, []);

  const checkPasswordMustChange = useCallback(async () => {
    try {
      const auth = await UiBackend.authState();
      setPasswordMin(auth?.password_must_change ? auth.password_min : null);
    } catch {
      setPasswordMin(null);
    }
  }, []);

  useEffect(() => {
    UiBackend.getPrefs().then(
      (p) => prefsStore.set(p),
      () => undefined,
    );
    refresh().then((status) => {
      if (status?.signed_in) {
        UiBackend.authState().then(
          (auth) => {
            if (auth?.password_must_change) setPasswordMin(auth.password_min);
          },
          () => undefined,
        );
      }
    });
    const unlisten = UiBackend.listen<Partial<Prefs>>('prefs-changed', (payload) => {
      if (payload && typeof payload === 'object') prefsStore.set((p) => ({ ...p, ...payload }));
    });
    return unlisten;
  }, [refresh]);

  const theme = themeInForce(prefs.theme);
  const lang = languageInForce(prefs.language);
  const compact = prefs.compact_mode === true;
  useEffect(() => {
    const root = document.documentElement;
    applyTheme(theme, root);
    root.setAttribute('lang', lang);
    root.setAttribute('data-density', compact ? 'compact' : 'comfortable');
  }, [theme, lang, compact]);

  const changePrefs = useCallback((next: Prefs) => {
    prefsStore.set(next);
    UiBackend.setPrefs(next).catch(() => undefined);
  }, []);

  const onForget = useCallback(async () => {
    if (await forgetDeviceStep()) await refresh();
  }, [refresh]);

  const onSignedIn = useCallback(async () => {
    setLockedAfter(null);
    await checkPasswordMustChange();
    setSignedIn(true);
    await refresh();
  }, [checkPasswordMustChange, refresh]);

  const onSignedOut = useCallback(() => {
    setSignedIn(false);
    void refresh();
  }, [refresh]);

  const onExpire = useCallback(
    (minutes: number) => {
      setLockedAfter(minutes);
      setShowSettings(false);
      setSignedIn(false);
      void refresh();
    },
    [refresh],
  );

  const openSettings = useCallback(() => setShowSettings(true), []);
  const inMainWindow = !routes.incoming && !routes.call;

  let screen: React.ReactNode;
  if (routes.incoming) {
    screen = <IncomingWindow call={routes.incoming} />;
  } else if (routes.call) {
    screen = <CallWindow call={routes.call} prefs={prefs} />;
  } else if (!info) {
    screen = (
      <div className="cl-splash">
        <span className="kv-spinner" />
      </div>
    );
  } else if (showSettings) {
    screen = (
      <SettingsScreen
        prefs={prefs}
        setPrefs={changePrefs}
        info={info}
        onBack={() => setShowSettings(false)}
        onForget={onForget}
      />
    );
  } else if (info.enrolled && info.status === 'pending') {
    screen = <PendingScreen info={info} onSettings={openSettings} onApproved={setInfo} onForget={onForget} />;
  } else if (info.enrolled && signedIn) {
    screen =
      passwordMin !== null ? (
        <PasswordRequiredScreen
          info={info}
          min={passwordMin}
          onDone={() => setPasswordMin(null)}
          onSignedOut={() => {
            setPasswordMin(null);
            onSignedOut();
          }}
        />
      ) : (
        <ChatScreen info={info} prefs={prefs} onSettings={openSettings} onSignedOut={onSignedOut} />
      );
  } else if (info.enrolled) {
    screen = (
      <SignInScreen
        info={info}
        lockedAfter={lockedAfter}
        onSettings={openSettings}
        onSignedIn={onSignedIn}
        onForget={onForget}
      />
    );
  } else {
    screen = <WelcomeScreen info={info} onSettings={openSettings} onEnrolled={setInfo} />;
  }

  return (
    <>
      {screen}
      <IdleLock active={signedIn && inMainWindow} onExpire={onExpire} />
      <KeyPromptDialog />
    </>
  );
}

function FatalError({ error }: { error: Error }) {
  return (
    <div className="cl-fatal">
      <Callout tone="danger" title="Korvale">
        {error.message}
      </Callout>
    </div>
  );
}

/** The page: text context, toasts and error boundary around the root. */
export function Page({ routes }: { routes: PageRoutes }) {
  const prefs = usePrefs();
  return (
    <I18nProvider lang={languageInForce(prefs.language)} dictionaries={DICTIONARIES}>
      <ToastHost>
        <ErrorBoundary fallback={(error) => <FatalError error={error} />}>
          <AppRoot routes={routes} />
        </ErrorBoundary>
      </ToastHost>
    </I18nProvider>
  );
}
