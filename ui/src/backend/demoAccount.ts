// Demo mode's account: the registered keys, the proof of presence the server
// keeps for a few minutes, the password and key changes with the server's
// refusals, and the profile picture. Typed values choose the refusals:
// the current password "wrong" is refused, "cancel" stands for a cancelled
// key touch, the code 000000 is refused; `?proofttl=N` makes the server's
// proof last N seconds (default 300); `?avatar=toolarge` refuses pictures.

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown | Promise<unknown>;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export const DEMO_PASSWORD = 'Correct horse battery 9';
export const DEMO_PASSWORD_MIN = 14;

interface DemoKey {
  id: string;
  name: string;
  kind: string;
  created_at: string;
  last_used_at?: string;
  allowed: boolean;
}

export function createDemoAccount(
  search: string,
  totpMode: boolean,
  avatar: { get: () => string | null; set: (at: string | null) => void },
): Record<string, Handler> {
  const q = new URLSearchParams(search);
  const proofTtlMs = (Number(q.get('proofttl') ?? '300') || 0) * 1000;
  const refuseAvatar = q.get('avatar') === 'toolarge';
  let password = DEMO_PASSWORD;
  let provedAt = 0;
  const keys: DemoKey[] = [
    {
      id: 'k1',
      name: 'YubiKey 5C NFC',
      kind: 'yubikey',
      created_at: '2026-03-02T09:14:00Z',
      last_used_at: '2026-12-14T08:02:00Z',
      allowed: true,
    },
    { id: 'k2', name: 'YubiKey 5 Nano (spare)', kind: 'yubikey', created_at: '2026-03-02T09:20:00Z', allowed: true },
  ];

  const proved = () => provedAt > 0 && Date.now() - provedAt < proofTtlMs;
  const requireProof = () => {
    if (!proved()) throw 'verification_required';
  };

  return {
    my_keys: () => ({
      keys: keys.map((k) => ({ ...k })),
      min: 2,
      password_min: DEMO_PASSWORD_MIN,
      allowed_authenticators: totpMode ? 'password_totp' : 'yubikey_only',
      has_totp: totpMode,
      platform_allowed: false,
      verified: proved(),
    }),
    verify_account: async (a) => {
      await sleep(totpMode ? 300 : 900);
      if (a.password === 'cancel' && !totpMode) throw 'key_cancelled';
      if (a.password !== password) throw 'invalid_credentials';
      if (totpMode && typeof a.code !== 'string') throw 'totp_required';
      if (totpMode && a.code === '000000') throw 'invalid_totp';
      provedAt = Date.now();
      return null;
    },
    change_password_checked: async (a) => {
      await sleep(400);
      requireProof();
      const pw = String(a.new ?? '');
      if (pw.length < DEMO_PASSWORD_MIN) throw 'password_too_short';
      const kinds = [/[a-z]/, /[A-Z]/, /\d/, /[^A-Za-z0-9]/].filter((r) => r.test(pw)).length;
      if (kinds < 3) throw 'password_weak';
      if (pw === password) throw 'password_unchanged';
      password = pw;
      return null;
    },
    add_security_key: async (a) => {
      requireProof();
      const name = String(a.name ?? '').trim();
      if (name === '' || name.length > 64) throw 'invalid_key_name';
      if (a.platform === true) throw 'key_kind_not_allowed';
      await sleep(1200);
      keys.push({ id: `k${Date.now()}`, name, kind: 'yubikey', created_at: new Date().toISOString(), allowed: true });
      return null;
    },
    remove_security_key: async (a) => {
      await sleep(300);
      requireProof();
      const key = keys.find((k) => k.id === a.id);
      if (!key) throw 'invalid key id';
      if (key.allowed && keys.filter((k) => k.allowed).length - 1 < 2) throw 'min_keys';
      keys.splice(keys.indexOf(key), 1);
      return null;
    },
    pick_avatar: async () => {
      await sleep(500);
      if (refuseAvatar) throw 'avatar_too_large';
      const at = new Date().toISOString();
      avatar.set(at);
      return at;
    },
    remove_avatar: async () => {
      await sleep(300);
      avatar.set(null);
      return null;
    },
    history_status: () => ({ state: 'ok', key_protects: !totpMode }),
  };
}
