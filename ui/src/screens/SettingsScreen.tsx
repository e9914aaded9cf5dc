// The settings page, reachable in every state of the device: a column of
// sections and the chosen section's body. Every control writes exactly one
// preference through the root's store function.

import { Bell, Check, ChevronLeft, Download, Info, Palette, Settings2, Shield, User, Video } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import type { DeviceStatus } from '../backend/types';
import { THEMES, THEME_INFO, themeInForce, type Prefs } from '../app/prefs';
import { Button, Card, Field, Select, Switch, joinClasses, useRadioGroup } from '../components';
import { useI18n } from '../i18n/I18nProvider';
import { LANGUAGES, LANGUAGE_NAMES, languageInForce } from '../i18n/i18n';
import { AboutSection } from './settings/AboutSection';
import { AvSettings } from './settings/AvSettings';
import { PrivacySection } from './settings/PrivacySection';
import { ProfileSection } from './settings/ProfileSection';
import { SectionNav } from './settings/SectionNav';
import { UpdatesSection } from './settings/UpdatesSection';

export const SETTINGS_SECTIONS = ['profile', 'av', 'appearance', 'notifications', 'privacy', 'system', 'updates', 'about'] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

const ICONS: Record<SettingsSection, ReactNode> = {
  profile: <User size={16} />,
  av: <Video size={16} />,
  appearance: <Palette size={16} />,
  notifications: <Bell size={16} />,
  privacy: <Shield size={16} />,
  system: <Settings2 size={16} />,
  updates: <Download size={16} />,
  about: <Info size={16} />,
};

type SetPref = <K extends keyof Prefs>(key: K, value: Prefs[K]) => void;

function AppearanceSection({ prefs, setPref }: { prefs: Prefs; setPref: SetPref }) {
  const { t } = useI18n();
  const theme = themeInForce(prefs.theme);
  const themes = useRadioGroup(THEMES, theme, (name) => setPref('theme', name));
  return (
    <div className="kv-stack">
      <Card title={t('field.theme')} description={t('appearance.themeDesc')}>
        <div className="cl-themes" role="radiogroup" aria-label={t('field.theme')} onKeyDown={themes.onKeyDown}>
          {THEMES.map((name) => {
            const [bg, surface, accent] = THEME_INFO[name].swatch;
            return (
              <button
                key={name}
                type="button"
                {...themes.radio(name)}
                className={joinClasses('cl-theme', theme === name && 'active')}
                onClick={() => setPref('theme', name)}
              >
                <span className="cl-theme-preview" style={{ background: bg }}>
                  <span style={{ background: surface }} />
                  <span style={{ background: accent }} />
                </span>
                {t(`theme.${name}`)}
                {theme === name && (
                  <span className="cl-theme-check" aria-hidden="true">
                    <Check size={12} />
                  </span>
                )}
              </button>
            );
          })}
        </div>
      </Card>
      <Card title={t('field.language')} description={t('appearance.languageDesc')}>
        <div className="cl-language">
          <Field label={t('field.language')}>
            {(id) => (
              <Select id={id} value={languageInForce(prefs.language)} onChange={(e) => setPref('language', e.target.value)}>
                {LANGUAGES.map((l) => (
                  <option key={l} value={l}>
                    {LANGUAGE_NAMES[l]}
                  </option>
                ))}
              </Select>
            )}
          </Field>
        </div>
      </Card>
      <Card>
        <Switch label={t('pref.compact')} description={t('pref.compactDesc')} checked={prefs.compact_mode} onChange={(v) => setPref('compact_mode', v)} />
      </Card>
    </div>
  );
}

function NotificationsSection({ prefs, setPref }: { prefs: Prefs; setPref: SetPref }) {
  const { t } = useI18n();
  return (
    <Card>
      <Switch
        label={t('pref.notifications')}
        description={t('pref.notificationsDesc')}
        checked={prefs.notifications}
        onChange={(v) => setPref('notifications', v)}
      />
      <Switch
        label={t('pref.preview')}
        description={t('pref.previewDesc')}
        checked={prefs.notification_preview}
        disabled={!prefs.notifications}
        onChange={(v) => setPref('notification_preview', v)}
      />
      <Switch label={t('pref.sounds')} description={t('pref.soundsDesc')} checked={prefs.sounds} onChange={(v) => setPref('sounds', v)} />
    </Card>
  );
}

function SystemSection({ prefs, setPref }: { prefs: Prefs; setPref: SetPref }) {
  const { t } = useI18n();
  return (
    <Card>
      <Switch
        label={t('pref.startAtLogin')}
        description={t('pref.startAtLoginDesc')}
        checked={prefs.start_at_login}
        onChange={(v) => setPref('start_at_login', v)}
      />
      <Switch label={t('pref.tray')} description={t('pref.trayDesc')} checked={prefs.minimize_to_tray} onChange={(v) => setPref('minimize_to_tray', v)} />
    </Card>
  );
}

export function SettingsScreen({
  prefs,
  setPrefs,
  info,
  onBack,
  onForget,
}: {
  prefs: Prefs;
  setPrefs: (p: Prefs) => void;
  info: DeviceStatus;
  onBack: () => void;
  onForget: () => void;
}) {
  const { t } = useI18n();
  const [section, setSection] = useState<SettingsSection>(info.signed_in ? 'profile' : 'appearance');
  const setPref: SetPref = (key, value) => setPrefs({ ...prefs, [key]: value });

  // Escape leaves the settings as Back does, unless a dialog of theirs takes it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || document.querySelector('.kv-modal')) return;
      e.preventDefault();
      onBack();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onBack]);

  let body: ReactNode;
  switch (section) {
    case 'profile':
      body = <ProfileSection signedIn={info.signed_in === true} fallbackName={info.user ?? ''} />;
      break;
    case 'av':
      body = <AvSettings prefs={prefs} setPref={setPref} />;
      break;
    case 'appearance':
      body = <AppearanceSection prefs={prefs} setPref={setPref} />;
      break;
    case 'notifications':
      body = <NotificationsSection prefs={prefs} setPref={setPref} />;
      break;
    case 'privacy':
      body = <PrivacySection info={info} />;
      break;
    case 'system':
      body = <SystemSection prefs={prefs} setPref={setPref} />;
      break;
    case 'updates':
      body = <UpdatesSection version={info.version ?? '…'} enrolled={info.enrolled === true} />;
      break;
    case 'about':
      body = <AboutSection info={info} onForget={onForget} />;
      break;
  }

  return (
    <div className="cl-settings">
      <aside className="cl-settings-nav">
        <Button variant="ghost" icon={<ChevronLeft />} onClick={onBack}>
          {t('action.back')}
        </Button>
        <h1>{t('nav.settings')}</h1>
        <SectionNav
          label={t('nav.settings')}
          entries={SETTINGS_SECTIONS.map((s) => ({ id: s, icon: ICONS[s], label: t(`settings.${s}`) }))}
          current={section}
          onChoose={setSection}
        />
      </aside>
      <main className="cl-settings-body">
        <h2>{t(`settings.${section}`)}</h2>
        <p className="cl-settings-desc">{t(`settings.${section}.desc`)}</p>
        <div key={section}>{body}</div>
      </main>
    </div>
  );
}
