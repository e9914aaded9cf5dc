// The privacy and security section: the account (password, authenticator app,
// security keys, history backup) when signed in, then the protections the
// organisation applies on this device.

import {
  Clock,
  Fingerprint,
  HardDrive,
  History,
  KeyRound,
  Lock,
  MonitorOff,
  Plus,
  ShieldCheck,
  ShieldOff,
  Smartphone,
  Trash2,
  Usb,
} from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { UiBackend } from '../../backend/UiBackend';
import type { DeviceStatus, HistoryStatus, OrgPolicies } from '../../backend/types';
import { Badge, Button, Callout, Card, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { useErrorText, useMounted } from '../common';
import { AccountChangeDialog } from './AccountChangeDialog';
import {
  acceptedCount,
  historyWarningKey,
  keysToKeep,
  mayRemove,
  proofRecent,
  readKeyList,
  signsInByApp,
  type AccountChange,
  type KeyList,
} from './account';

/** The levels whose description names Windows Hello: other systems describe them without it. */
const HELLO_POLICIES = new Set(['password_totp', 'fido2_any', 'fido2_or_windows_hello']);

/** The account's cards; `onKeys` hears each key list read (what the organisation accepts at sign-in). */
function AccountSection({ info, onKeys }: { info: DeviceStatus; onKeys: (list: KeyList) => void }) {
  const { t, formatDate } = useI18n();
  const toast = useToast();
  const errorText = useErrorText();
  const mounted = useMounted();
  const [keys, setKeys] = useState<KeyList | null>(null);
  const [history, setHistory] = useState<HistoryStatus | null>(null);
  const [change, setChange] = useState<AccountChange | null>(null);
  const provedAt = useRef(0);

  const loadKeys = useCallback(async () => {
    try {
      const list = readKeyList(await UiBackend.myKeys());
      if (!mounted.current || !list) return;
      if (!list.verified) provedAt.current = 0;
      setKeys(list);
      onKeys(list);
    } catch {
      // the cards stay without data and their buttons disabled
    }
  }, [mounted, onKeys]);

  useEffect(() => {
    void loadKeys();
    UiBackend.historyStatus().then(
      (s) => {
        if (mounted.current && s) setHistory(s);
      },
      () => undefined,
    );
    return UiBackend.listen<HistoryStatus>('history-status', (s) => setHistory(s));
  }, [loadKeys, mounted]);

  const byApp = keys ? signsInByApp(keys) : false;
  const accepted = keys ? acceptedCount(keys) : 0;
  const windows = info.platform === 'windows';
  const showDate = (text: string | null | undefined) => (text ? formatDate(text, true) : '');

  return (
    <>
      <Card title={t('account.password')} description={t('account.passwordDesc')}>
        <Button icon={<Lock />} disabled={!keys} onClick={() => setChange({ kind: 'password' })}>
          {t('account.changePassword')}
        </Button>
      </Card>
      {byApp && (
        <Card title={t('account.totp')} description={t('account.totpDesc')}>
          <p className="cl-proved">
            <ShieldCheck size={16} aria-hidden="true" /> {t('account.totpOn')}
          </p>
        </Card>
      )}
      <Card title={t('account.keys')} description={byApp ? t(windows ? 'account.keysDescTotp' : 'account.keysDescTotp_noHello') : t('account.keysDesc')}>
        <div className="kv-stack">
          {keys && !byApp && accepted < (keys.min ?? 0) && (
            <Callout tone="warning">{t('account.belowMin', { min: keys.min ?? 0 })}</Callout>
          )}
          {keys && keys.keys.length > 0 && (
            <ul className="cl-keys" aria-label={t('account.keys')}>
              {keys.keys.map((key) => {
                const removable = mayRemove(keys, key);
                const bio = key.kind === 'windows_hello' || key.kind === 'android_biometric';
                return (
                  <li key={key.id} >
                    <span className="cl-keyrow-icon" aria-hidden="true">
                      {bio ? <Fingerprint size={18} /> : <Usb size={18} />}
                    </span>
                    <div className="cl-key-main">
                      <div className="cl-key-name">
                        <strong>{key.name}</strong> <Badge>{t(`account.kind.${key.kind}`)}</Badge>
                        {!key.allowed && <Badge tone="warning">{t('account.notAccepted')}</Badge>}
                      </div>
                      <div className="kv-hint">
                        {t('account.added', { date: showDate(key.created_at) })}
                        {key.last_used_at ? ` · ${t('account.lastUsed', { date: showDate(key.last_used_at) })}` : ''}
                      </div>
                    </div>
                    <Button
                      variant="ghost"
                      size="sm"
                      icon={<Trash2 />}
                      disabled={!removable}
                      title={removable ? undefined : t('account.keepMin', { min: keysToKeep(keys) })}
                      aria-label={`${t('account.remove')} ${key.name}`}
                      onClick={() => setChange({ kind: 'remove', key })}
                    >
                      {t('account.remove')}
                    </Button>
                  </li>
                );
              })}
            </ul>
          )}
          <div>
            <Button variant="primary" icon={<Plus />} disabled={!keys} onClick={() => setChange({ kind: 'add', platform: false })}>
              {t('account.addKey')}
            </Button>
          </div>
          {keys && (
            <p className="kv-hint">
              {t(`account.policy.${keys.allowed_authenticators}${!windows && HELLO_POLICIES.has(keys.allowed_authenticators) ? '_noHello' : ''}`)}
              {(keys.min ?? 0) > 1 && !byApp ? ` ${t('account.minHint', { min: keys.min ?? 0 })}` : ''}
            </p>
          )}
        </div>
      </Card>
      <Card title={t('history.title')} description={t('history.desc')}>
        {!history ? (
          <p className="kv-hint">{t('history.checking')}</p>
        ) : history.state === 'ok' && history.key_protects ? (
          <p className="cl-proved">
            <History size={16} aria-hidden="true" /> {t('history.ok')}
          </p>
        ) : !keys ? (
          // what to advise depends on the keys the account has
          <p className="kv-hint">{t('history.checking')}</p>
        ) : (
          <Callout tone="warning">
            {t(historyWarningKey(history.state, keys, windows))}
          </Callout>
        )}
      </Card>
      {change && keys && (
        <AccountChangeDialog
          change={change}
          passwordMin={keys.password_min}
          byApp={byApp}
          proofRecent={proofRecent(provedAt.current, Date.now())}
          onProved={() => {
            provedAt.current = Date.now();
          }}
          onProofLost={() => {
            provedAt.current = 0;
          }}
          onClose={() => setChange(null)}
          onDone={(message) => {
            setChange(null);
            toast('success', message);
            void loadKeys();
          }}
          onFail={(error) => toast('danger', errorText(error) ?? error)}
        />
      )}
    </>
  );
}

function ProtectionRow({ icon, title, description, badge }: { icon: ReactNode; title: string; description: string; badge?: boolean }) {
  const { t } = useI18n();
  return (
    <li className="cl-protection">
      <span className="cl-protection-icon" aria-hidden="true">
        {icon}
      </span>
      <div className="cl-protection-text">
        <strong>{title}</strong>
        <p className="kv-hint">{description}</p>
      </div>
      {badge !== undefined &&
        (badge ? (
          <Badge tone="success" dot>
            {t('privacy.on')}
          </Badge>
        ) : (
          <Badge>{t('privacy.off')}</Badge>
        ))}
    </li>
  );
}

export function PrivacySection({ info }: { info: DeviceStatus }) {
  const { t } = useI18n();
  const signedIn = info.signed_in === true;
  const [policies, setPolicies] = useState<OrgPolicies | null>(null);
  const [signInLevel, setSignInLevel] = useState<string | null>(null);
  const takeKeys = useCallback((list: KeyList) => setSignInLevel(list.allowed_authenticators), []);
  const mounted = useMounted();

  useEffect(() => {
    if (!signedIn) return;
    UiBackend.orgPolicies().then(
      (p) => {
        if (mounted.current) setPolicies(p);
      },
      () => undefined,
    );
  }, [signedIn, mounted]);

  const platform = info.platform ?? '';
  const localDesc =
    platform === 'macos'
      ? t('privacy.localDescMac')
      : platform === 'android'
        ? t('privacy.localDescAndroid')
        : platform === 'ios'
          ? t('privacy.localDescIos')
          : platform === 'linux'
            ? t('privacy.localDescLinux')
            : t('privacy.localDescWin');
  const captureOnDesc =
    platform === 'macos'
      ? t('privacy.captureDescMac')
      : platform === 'linux'
        ? t('privacy.captureDescLinux')
        : t('privacy.captureDescWin');
  const p = signedIn ? policies : null;
  const later = t('privacy.afterSignIn');

  return (
    <div className="kv-stack">
      {signedIn && <AccountSection info={info} onKeys={takeKeys} />}
      <Callout tone="info">{t('privacy.managed')}</Callout>
      <Card title={t('privacy.protections')}>
        <ul className="cl-protections">
          {/* What the organisation asks at sign-in: an authenticator app's code at the Basic level. */}
          {signedIn && signInLevel === 'password_totp' ? (
            <ProtectionRow icon={<Smartphone size={18} />} title={t('account.totp')} description={t('privacy.keyDescTotp')} badge />
          ) : (
            <ProtectionRow icon={<KeyRound size={18} />} title={t('privacy.key')} description={t('privacy.keyDesc')} badge />
          )}
          <ProtectionRow icon={<HardDrive size={18} />} title={t('privacy.local')} description={localDesc} badge />
          <ProtectionRow
            icon={<Clock size={18} />}
            title={t('privacy.lock')}
            description={!p ? later : p.idle_lock_minutes > 0 ? t('privacy.lockDesc', { minutes: p.idle_lock_minutes }) : t('privacy.lockOff')}
            badge={p ? p.idle_lock_minutes > 0 : undefined}
          />
          <ProtectionRow
            icon={p && !p.screen_capture_protection ? <ShieldOff size={18} /> : <MonitorOff size={18} />}
            title={t('privacy.capture')}
            description={!p ? later : p.screen_capture_protection ? captureOnDesc : t('privacy.captureOff')}
            badge={p ? p.screen_capture_protection : undefined}
          />
          <ProtectionRow
            icon={<History size={18} />}
            title={t('privacy.retention')}
            description={
              !p ? later : p.message_retention_days > 0 ? t('privacy.retentionDesc', { days: p.message_retention_days }) : t('privacy.retentionOff')
            }
          />
        </ul>
      </Card>
    </div>
  );
}
