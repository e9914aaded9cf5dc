// The root of every window: picks the screen from the window route and the
// device status, owns the preferences of the page and runs the idle lock.

import { Suspense, useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { UiBackend } from '../backend/UiBackend';
import type { DeviceStatus } from '../backend/types';
import { Callout, ComponentTexts, ConfirmDialog, ErrorBoundary, SETTINGS_OPENER, focusWhenShown, ToastHost, useComponentTexts, useFocusRescue } from '../components';
import { I18nProvider, useI18n } from '../i18n/I18nProvider';
import { loadLanguage, useDictionaries } from '../i18n/dictionaries';
import { languageInForce } from '../i18n/i18n';
import { startIdleLock } from './idleLock';
import { applyTheme, DEFAULT_PREFS, themeInForce, type Prefs } from './prefs';
import type { PageRoutes } from './routes';
import { KeyPromptDialog } from '../screens/KeyPromptDialog';
import { WelcomeScreen } from '../screens/onboarding/WelcomeScreen';
import { PendingScreen } from '../screens/onboarding/PendingScreen';
import { SignInScreen } from '../screens/signin/SignInScreen';
import { PasswordRequiredScreen } from '../screens/signin/PasswordRequiredScreen';
import { CallWindow, ChatScreen, IncomingWindow, SettingsScreen } from './laterScreens';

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

/** Forgets the device; a failure is ignored: the status read next tells what is left. */
export async function forgetDevice(): Promise<void> {
  try {
    await UiBackend.forgetDevice();
  } catch {
    // nothing more can be done here
  }
}

/** The application's own question before the device's enrollment is removed. */
function ForgetDeviceDialog({ open, onCancel, onConfirmed }: { open: boolean; onCancel: () => void; onConfirmed: () => Promise<void> }) {
  const { t } = useI18n();
  return (
    <ConfirmDialog
      open={open}
      question={t('forget.title')}
      action={t('forget.confirm')}
      cancel={t('action.cancel')}
      onConfirm={onConfirmed}
      onCancel={onCancel}
    >
      <p className="cl-dialog-text">{t('forget.text')}</p>
    </ConfirmDialog>
  );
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
  const [confirmForget, setConfirmForget] = useState(false);
  // The first screen waits for the stored language's texts: it never shows
  // in English first for a user who chose another language.
  const [textsReady, setTextsReady] = useState(false);
  useFocusRescue();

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
    UiBackend.getPrefs()
      .then(
        (p) => {
          prefsStore.set(p);
          return loadLanguage(languageInForce(p.language));
        },
        () => undefined,
      )
      .finally(() => setTextsReady(true));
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

  const onForget = useCallback(() => setConfirmForget(true), []);
  const forgetConfirmed = useCallback(async () => {
    await forgetDevice();
    await refresh();
    setConfirmForget(false);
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
  // Leaving the settings gives the focus back to the control that opened them.
  const closeSettings = useCallback(() => {
    setShowSettings(false);
    focusWhenShown(SETTINGS_OPENER);
  }, []);
  const inMainWindow = !routes.incoming && !routes.call;

  let screen: React.ReactNode;
  if (routes.incoming) {
    screen = <IncomingWindow call={routes.incoming} />;
  } else if (routes.call) {
    screen = <CallWindow call={routes.call} prefs={prefs} />;
  } else if (!info || !textsReady) {
    screen = <Splash />;
  } else if (showSettings) {
    screen = (
      <SettingsScreen
        prefs={prefs}
        setPrefs={changePrefs}
        info={info}
        onBack={closeSettings}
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
      <Suspense fallback={<Splash />}>{screen}</Suspense>
      <IdleLock active={signedIn && inMainWindow} onExpire={onExpire} />
      <ForgetDeviceDialog open={confirmForget} onCancel={() => setConfirmForget(false)} onConfirmed={forgetConfirmed} />
      <KeyPromptDialog />
    </>
  );
}

function Splash() {
  const { loading } = useComponentTexts();
  return (
    <div className="cl-splash" role="status">
      <span className="kv-spinner" aria-hidden="true" />
      <span className="kv-sr-only">{loading}</span>
    </div>
  );
}

/** The shared components' own words in the page's language. */
function TranslatedComponents({ children }: { children: React.ReactNode }) {
  const { t } = useI18n();
  return (
    <ComponentTexts close={t('action.close')} busy={t('a11y.busy')} loading={t('a11y.loading')}>
      {children}
    </ComponentTexts>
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
  const lang = languageInForce(prefs.language);
  const dictionaries = useDictionaries();
  // A language chosen later shows in English until its texts are there.
  useEffect(() => void loadLanguage(lang), [lang]);
  return (
    <I18nProvider lang={lang} dictionaries={dictionaries}>
      <TranslatedComponents>
        <ToastHost>
          <ErrorBoundary fallback={(error) => <FatalError error={error} />}>
            <AppRoot routes={routes} />
          </ErrorBoundary>
        </ToastHost>
      </TranslatedComponents>
    </I18nProvider>
  );
}
