// The about section: version and platform, and for an enrolled device the
// card of its enrollment with the button that removes it.

import { Trash2 } from 'lucide-react';
import type { DeviceStatus } from '../../backend/types';
import { Badge, Button, Card, Logo, Wordmark } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';

const ATTESTED = new Set(['tpm-attested', 'android-strongbox', 'android-tee']);

export function AboutSection({ info, onForget }: { info: DeviceStatus; onForget: () => void }) {
  const { t } = useI18n();
  const protection = info.key_protection || 'software';
  return (
    <div className="kv-stack">
      <Card>
        <div className="cl-about">
          <Logo size={48} />
          <div>
            <Wordmark />
            <p className="kv-hint">
              {t('about.version', { version: info.version ?? '' })} · {info.platform ?? ''}
            </p>
          </div>
        </div>
        <p className="cl-about-text">{t('about.text')}</p>
      </Card>
      {info.enrolled && (
        <Card title={t('device.title')} description={t('device.desc')}>
          <dl className="cl-device">
            <dt>{t('device.server')}</dt>
            <dd>{info.server_name ?? '—'}</dd>
            <dt>{t('device.account')}</dt>
            <dd>{info.user ? `@${info.user}` : '—'}</dd>
            <dt>{t('device.name')}</dt>
            <dd>{info.device_name ?? '—'}</dd>
            <dt>{t('device.protection')}</dt>
            <dd>
              <Badge tone={ATTESTED.has(protection) ? 'success' : 'warning'}>{t(`protection.${protection}`)}</Badge>
            </dd>
          </dl>
          <Button variant="danger" icon={<Trash2 />} onClick={onForget}>
            {t('device.forget')}
          </Button>
        </Card>
      )}
    </div>
  );
}
