// The signed-in screen. Until the conversation list and pane are in place it
// shows the empty conversation view with the account actions.

import { useEffect } from 'react';
import { LogOut, MessageSquare } from 'lucide-react';
import { UiBackend } from '../backend/UiBackend';
import type { DeviceStatus } from '../backend/types';
import type { Prefs } from '../app/prefs';
import { Button, EmptyState } from '../components';
import { useI18n } from '../i18n/I18nProvider';
import { useLatest, useSignOut } from './common';
import { TitleBar } from './onboarding/OnboardingLayout';

export function ChatScreen({
  info,
  onSettings,
  onSignedOut,
}: {
  info: DeviceStatus;
  prefs: Prefs;
  onSettings: () => void;
  onSignedOut: () => void;
}) {
  const { t } = useI18n();
  const signedOut = useLatest(onSignedOut);

  useEffect(() => UiBackend.listen('signed-out', () => signedOut.current()), [signedOut]);

  const signOutAndTell = useSignOut();
  const signOut = async () => {
    await signOutAndTell();
    signedOut.current();
  };

  return (
    <div className="cl-auth cl-chat">
      <TitleBar onSettings={onSettings} />
      <main className="cl-auth-main">
        <EmptyState
          icon={<MessageSquare size={22} />}
          title={t('chat.emptyTitle')}
          action={
            <Button variant="ghost" icon={<LogOut />} onClick={() => void signOut()}>
              {t('chat.signOut')}
            </Button>
          }
        >
          <div>{t('chat.emptyHint')}</div>
          <div>{t('signin.device', { device: info.device_name ?? '' })}</div>
        </EmptyState>
      </main>
    </div>
  );
}
