// Settings reachable from every main-window screen. For now: appearance
// (theme, language, density) and this device's enrollment.

import { ChevronLeft, Monitor, Palette } from 'lucide-react';
import { useState } from 'react';
import type { DeviceStatus } from '../backend/types';
import { THEMES, THEME_INFO, themeInForce, type Prefs } from '../app/prefs';
import { Button, Card, Field, Select, Switch, joinClasses, useRadioGroup } from '../components';
import { useI18n } from '../i18n/I18nProvider';
import { LANGUAGES, LANGUAGE_NAMES, languageInForce } from '../i18n/i18n';

type Section = 'appearance' | 'device';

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
  const [section, setSection] = useState<Section>('appearance');
  const theme = themeInForce(prefs.theme);
  const themes = useRadioGroup(THEMES, theme, (name) => setPrefs({ ...prefs, theme: name }));

  return (
    <div className="cl-settings">
      <div className="cl-settings-nav">
        <Button variant="ghost" icon={<ChevronLeft />} onClick={onBack}>
          {t('action.back')}
        </Button>
        <h1>{t('nav.settings')}</h1>
        <nav aria-label={t('nav.settings')}>
          <button
            type="button"
            className={joinClasses(section === 'appearance' && 'active')}
            aria-current={section === 'appearance' ? 'page' : undefined}
            onClick={() => setSection('appearance')}
          >
            <Palette size={16} /> {t('settings.appearance')}
          </button>
          <button
            type="button"
            className={joinClasses(section === 'device' && 'active')}
            aria-current={section === 'device' ? 'page' : undefined}
            onClick={() => setSection('device')}
          >
            <Monitor size={16} /> {t('device.title')}
          </button>
        </nav>
      </div>
      <main className="cl-settings-body">
        {section === 'appearance' ? (
          <>
            <h2>{t('settings.appearance')}</h2>
            <p className="cl-settings-desc">{t('settings.appearance.desc')}</p>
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
                        onClick={() => setPrefs({ ...prefs, theme: name })}
                      >
                        <span className="cl-theme-preview" style={{ background: bg }}>
                          <span style={{ background: surface }} />
                          <span style={{ background: accent }} />
                        </span>
                        {t(`theme.${name}`)}
                      </button>
                    );
                  })}
                </div>
              </Card>
              <Card title={t('field.language')} description={t('appearance.languageDesc')}>
                <Field label={t('field.language')}>
                  {(id) => (
                    <Select
                      id={id}
                      value={languageInForce(prefs.language)}
                      onChange={(e) => setPrefs({ ...prefs, language: e.target.value })}
                    >
                      {LANGUAGES.map((l) => (
                        <option key={l} value={l}>
                          {LANGUAGE_NAMES[l]}
                        </option>
                      ))}
                    </Select>
                  )}
                </Field>
                <Switch
                  label={t('pref.compact')}
                  description={t('pref.compactDesc')}
                  checked={prefs.compact_mode}
                  onChange={(v) => setPrefs({ ...prefs, compact_mode: v })}
                />
              </Card>
            </div>
          </>
        ) : (
          <>
            <h2>{t('device.title')}</h2>
            <p className="cl-settings-desc">{t('device.desc')}</p>
            <Card>
              <dl className="cl-device">
                <dt>{t('device.server')}</dt>
                <dd>{info.server_name ?? '—'}</dd>
                <dt>{t('device.account')}</dt>
                <dd>{info.user ?? '—'}</dd>
                <dt>{t('device.name')}</dt>
                <dd>{info.device_name ?? '—'}</dd>
                <dt>{t('device.protection')}</dt>
                <dd>{info.key_protection ? t(`protection.${info.key_protection}`) : '—'}</dd>
              </dl>
              {info.enrolled && (
                <Button variant="danger" onClick={onForget}>
                  {t('device.forget')}
                </Button>
              )}
            </Card>
          </>
        )}
      </main>
    </div>
  );
}
