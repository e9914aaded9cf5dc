// The updates section of the settings: the installed version, a check on
// demand with its outcome, the offered update and its install.

import { ArrowUp, RefreshCw } from 'lucide-react';
import { useState } from 'react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import { Badge, Button, Callout, Card, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { isPhone } from '../../i18n/i18n';
import { useErrorText, useMounted } from '../common';
import { useUpdateInstall, useUpdateStatus } from '../useUpdate';
import { autoInstallText, installLabel, isUrgent, lastCheckText, statusLine } from '../updateView';

export function UpdatesSection({ version, enrolled }: { version: string; enrolled: boolean }) {
  const { t, lang } = useI18n();
  const toast = useToast();
  const errorText = useErrorText();
  const mounted = useMounted();
  const [status, replace] = useUpdateStatus();
  const { busy, install } = useUpdateInstall();
  const [checking, setChecking] = useState(false);

  const check = async () => {
    setChecking(true);
    try {
      replace(await UiBackend.updateCheck());
    } catch (e) {
      const error = errorString(e);
      toast('danger', errorText(error) ?? error);
    } finally {
      if (mounted.current) setChecking(false);
    }
  };

  const unsupported = status !== null && !status.supported;
  const line = status && !unsupported ? statusLine(status, checking, t) : null;
  const last = status && !unsupported ? lastCheckText(status, checking, { t, lang }) : null;
  const offered = status && !unsupported ? status.available : null;
  const failed = status?.status === 'failed';

  return (
    <div className="kv-stack">
      <Card title={t('updates.title')}>
        <div className="cl-update-version">
          <div>
            <p className="kv-hint">{t('updates.installed')}</p>
            <strong>v{version}</strong>
          </div>
          <Badge tone={enrolled ? 'success' : 'neutral'} dot>
            {enrolled ? t('updates.viaServer') : t('updates.notEnrolled')}
          </Badge>
        </div>
        {enrolled && !unsupported && (
          <div className="cl-update-actions">
            <p className="kv-hint" role="status">
              {[line, last].filter(Boolean).join(' ')}
            </p>
            <Button size="sm" icon={<RefreshCw />} loading={checking} onClick={() => void check()}>
              {t('upd.check')}
            </Button>
          </div>
        )}
      </Card>
      {offered && status && (
        <Card
          title={t(isUrgent(offered) ? 'upd.availableSecurity' : 'upd.available', { version: offered.version })}
          description={offered.notes || undefined}
        >
          {status.policy === 'it' ? (
            <p className="kv-hint">{t('upd.it')}</p>
          ) : (
            <div className="cl-update-actions">
              <p className="kv-hint">
                {status.auto_at !== null && !failed ? autoInstallText(t, status.auto_at, lang) : ''}
              </p>
              <Button variant="primary" icon={<ArrowUp />} loading={busy || status.status === 'installing'} onClick={() => void install()}>
                {installLabel(status, t, isPhone)}
              </Button>
            </div>
          )}
        </Card>
      )}
      {unsupported && <Callout tone="info">{t('upd.manual')}</Callout>}
      <Callout tone="info">{t('updates.how')}</Callout>
    </div>
  );
}
