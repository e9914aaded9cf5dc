// The profile section: the user's picture, added, changed or removed. The
// display name is the organisation's and is only shown here.

import { ImagePlus, Trash2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import type { Profile } from '../../backend/types';
import { Button, Callout, Card, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { UserAvatar } from '../chat/Avatars';
import { useErrorText, useMounted } from '../common';

export function ProfileSection({ signedIn, fallbackName }: { signedIn: boolean; fallbackName: string }) {
  const { t } = useI18n();
  const toast = useToast();
  const errorText = useErrorText();
  const mounted = useMounted();
  const [profile, setProfile] = useState<Profile | null>(null);
  const [busy, setBusy] = useState<'pick' | 'remove' | null>(null);

  useEffect(() => {
    if (!signedIn) return;
    UiBackend.profile().then(
      (p) => {
        if (mounted.current) setProfile(p);
      },
      () => undefined,
    );
  }, [signedIn, mounted]);

  if (!signedIn) return <Callout tone="info">{t('profile.signIn')}</Callout>;

  const run = async (kind: 'pick' | 'remove') => {
    if (busy) return;
    setBusy(kind);
    try {
      if (kind === 'pick') {
        const at = await UiBackend.pickAvatar();
        if (at === null || at === undefined) return;
        if (mounted.current) setProfile((p) => (p ? { ...p, avatar_at: at } : p));
        toast('success', t('profile.saved'));
      } else {
        await UiBackend.removeAvatar();
        if (mounted.current) setProfile((p) => (p ? { ...p, avatar_at: null } : p));
        toast('success', t('profile.removed'));
      }
    } catch (e) {
      const error = errorString(e);
      toast('danger', errorText(error) ?? error);
    } finally {
      if (mounted.current) setBusy(null);
    }
  };

  const hasPicture = !!profile?.avatar_at;
  const name = profile?.display_name || fallbackName;
  return (
    <Card title={t('profile.picture')} description={t('profile.pictureDesc')}>
      <div className="cl-profile">
        <UserAvatar user={profile?.user_id} at={profile?.avatar_at} name={name} size={88} />
        <div className="cl-profile-main">
          <strong>{name}</strong>
          <div className="cl-profile-actions">
            <Button
              variant="primary"
              icon={<ImagePlus />}
              loading={busy === 'pick'}
              disabled={!profile || (busy !== null && busy !== 'pick')}
              onClick={() => void run('pick')}
            >
              {hasPicture ? t('profile.change') : t('profile.add')}
            </Button>
            {hasPicture && (
              <Button
                variant="ghost"
                icon={<Trash2 />}
                loading={busy === 'remove'}
                disabled={busy !== null && busy !== 'remove'}
                onClick={() => void run('remove')}
              >
                {t('profile.remove')}
              </Button>
            )}
          </div>
          <p className="kv-hint">{t('profile.formats')}</p>
        </div>
      </div>
    </Card>
  );
}
