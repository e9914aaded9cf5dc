import type { ReactNode } from 'react';
import { Lock } from 'lucide-react';
import type { DeviceStatus } from '../../backend/types';
import { useI18n } from '../../i18n/I18nProvider';
import { TitleBar } from '../onboarding/OnboardingLayout';

/** The frame of the sign-in card: title bar, then the card with its head. */
export function AuthFrame({
  info,
  onSettings,
  children,
}: {
  info: DeviceStatus;
  onSettings?: () => void;
  children: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <div className="cl-auth">
      <TitleBar onSettings={onSettings} />
      <main className="cl-auth-main">
        <div className="cl-auth-card">
          <div className="cl-auth-org">
            <span className="cl-auth-lock">
              <Lock size={18} />
            </span>
            <div>
              <h1 className="cl-auth-org-name">{info.server_name ?? ''}</h1>
              <div className="kv-hint">{t('signin.device', { device: info.device_name ?? '' })}</div>
            </div>
          </div>
          {children}
        </div>
      </main>
    </div>
  );
}

/** The title of a step in the sign-in card, with its explanation below. The
 *  title takes the focus when the step replaces another under the focus. */
export function AuthHeading({ title, subtitle }: { title: ReactNode; subtitle: ReactNode }) {
  return (
    <div>
      <h2 className="cl-auth-title" tabIndex={-1} data-focus-target="">
        {title}
      </h2>
      <p className="kv-hint">{subtitle}</p>
    </div>
  );
}
