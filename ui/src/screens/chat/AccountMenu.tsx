// The account button at the top of the side bar and its menu: the user and
// device, the presence choices, the settings, the organisation's
// administration for those allowed, and signing out.

import { useEffect, useRef, useState } from 'react';
import { Check, LogOut, Power, Settings, ShieldCheck } from 'lucide-react';
import type { DeviceStatus, Profile } from '../../backend/types';
import { UiBackend } from '../../backend/UiBackend';
import { useI18n } from '../../i18n/I18nProvider';
import { useLatest, useSignOut } from '../common';
import { PresenceDot, UserAvatar } from './Avatars';
import { focusFirstEntry, onMenuKeyDown } from './menuKeys';
import { PresenceStore, ownState, usePresence } from './presence';

const PRESENCE_CHOICES = [
  { status: '', key: 'available', dot: 'available' },
  { status: 'busy', key: 'busy', dot: 'busy' },
  { status: 'dnd', key: 'dnd', dot: 'dnd' },
  { status: 'away', key: 'away', dot: 'away' },
  { status: 'invisible', key: 'invisible', dot: 'offline' },
];

export function AccountMenu({
  info,
  profile,
  adminBusy,
  onSettings,
  onAdmin,
  onFail,
  onSignedOut,
}: {
  info: DeviceStatus;
  profile: Profile | null;
  adminBusy: boolean;
  onSettings: () => void;
  onAdmin: () => void;
  onFail: (e: unknown) => void;
  onSignedOut: () => void;
}) {
  const { t } = useI18n();
  const presence = usePresence();
  const [menuOpen, setMenuOpen] = useState(false);
  const signedOut = useLatest(onSignedOut);
  const menuRef = useRef<HTMLDivElement>(null);
  const meButtonRef = useRef<HTMLButtonElement>(null);

  // the menu closes on any click elsewhere and on Escape
  useEffect(() => {
    if (!menuOpen) return;
    focusFirstEntry(menuRef.current);
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node;
      if (menuRef.current?.contains(target) || meButtonRef.current?.contains(target)) return;
      setMenuOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        setMenuOpen(false);
        meButtonRef.current?.focus();
      }
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [menuOpen]);

  const chooseStatus = async (status: string) => {
    setMenuOpen(false);
    try {
      await PresenceStore.setOwnStatus(status);
    } catch (e) {
      onFail(e);
    }
  };

  const signOutAndTell = useSignOut();
  const signOut = async () => {
    setMenuOpen(false);
    await signOutAndTell();
    signedOut.current();
  };

  const ownName = profile?.display_name || info.user || '?';
  const own = { choice: presence.mine, state: ownState(presence) };

  return (
    <div className="cl-row-menu">
      <button
        ref={meButtonRef}
        type="button"
        className="cl-me"
        data-settings-opener=""
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={() => setMenuOpen((o) => !o)}
      >
        <UserAvatar user={profile?.user_id} at={profile?.avatar_at ?? null} name={ownName} size={30} presence={own.state} />
        <span className="cl-sr">{t('chat.account')}</span>
      </button>
      {menuOpen && (
        <div ref={menuRef} className="cl-menu" role="menu" aria-label={t('chat.account')} onKeyDown={onMenuKeyDown}>
          <div className="cl-menu-head">
            <strong>@{info.user}</strong>
            <div className="kv-hint">{info.device_name}</div>
          </div>
          <div className="cl-menu-label">{t('presence.title')}</div>
          {PRESENCE_CHOICES.map((c) => (
            <button
              key={c.key}
              type="button"
              role="menuitemradio"
              aria-checked={own.choice === c.status}
              className="cl-presence-choice"
              onClick={() => void chooseStatus(c.status)}
            >
              <PresenceDot state={c.dot} size={24} />
              <span>{t(`presence.choice.${c.key}`)}</span>
              {own.choice === c.status && <Check className="cl-presence-check" size={14} aria-hidden="true" />}
            </button>
          ))}
          {own.state === 'in_call' && <div className="cl-menu-note">{t('presence.inCallNote')}</div>}
          <div className="cx-menu-sep" role="separator" />
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setMenuOpen(false);
              onSettings();
            }}
          >
            <Settings size={16} aria-hidden="true" />
            <span>{t('nav.settings')}</span>
          </button>
          {profile?.can_admin && (
            <button
              type="button"
              role="menuitem"
              disabled={adminBusy}
              onClick={() => {
                setMenuOpen(false);
                onAdmin();
              }}
            >
              <ShieldCheck size={16} aria-hidden="true" />
              <span>{t('chat.admin')}</span>
            </button>
          )}
          <div className="cx-menu-sep" role="separator" />
          <button type="button" role="menuitem" onClick={() => void signOut()}>
            <LogOut size={16} aria-hidden="true" />
            <span>{t('chat.signOut')}</span>
          </button>
          {UiBackend.native() && (
            <button type="button" role="menuitem" onClick={() => void UiBackend.quit()}>
              <Power size={16} aria-hidden="true" />
              <span>{t('chat.quit')}</span>
            </button>
          )}
        </div>
      )}
    </div>
  );
}
