// User preferences as the page holds them, and the theme table.

export interface Prefs {
  theme: string;
  language: string;
  notifications: boolean;
  notification_preview: boolean;
  sounds: boolean;
  start_at_login: boolean;
  minimize_to_tray: boolean;
  compact_mode: boolean;
  audio_input: string;
  audio_output: string;
  video_input: string;
  echo_cancellation: boolean;
  noise_suppression: boolean;
  auto_gain: boolean;
  output_volume: number;
  video_quality: string;
  mirror_self: boolean;
  screen_content: string;
}

export const DEFAULT_PREFS: Readonly<Prefs> = Object.freeze({
  theme: '',
  language: '',
  notifications: true,
  notification_preview: false,
  sounds: true,
  start_at_login: false,
  minimize_to_tray: true,
  compact_mode: false,
  audio_input: '',
  audio_output: '',
  video_input: '',
  echo_cancellation: true,
  noise_suppression: true,
  auto_gain: true,
  output_volume: 100,
  video_quality: 'hd',
  mirror_self: true,
  screen_content: 'detail',
});

/** Local-storage key of the preferences when the page runs without the shell. */
export const PREFS_STORAGE_KEY = 'korvale.prefs';

export const THEMES = ['blackdark', 'midnight', 'light', 'pearl'] as const;
export type Theme = (typeof THEMES)[number];

export interface ThemeInfo {
  dark: boolean;
  swatch: [string, string, string];
}

export const THEME_INFO: Record<Theme, ThemeInfo> = {
  blackdark: { dark: true, swatch: ['#0A0B0D', '#181B20', '#2F7BFF'] },
  midnight: { dark: true, swatch: ['#0D1320', '#1B2537', '#3D86FF'] },
  light: { dark: false, swatch: ['#F5F6F8', '#FFFFFF', '#1F5FD6'] },
  pearl: { dark: false, swatch: ['#F3F1EC', '#FBFAF7', '#1F5FD6'] },
};

export function isTheme(v: unknown): v is Theme {
  return typeof v === 'string' && (THEMES as readonly string[]).includes(v);
}

/** The theme in force for a preference value. */
export function themeInForce(theme: unknown): Theme {
  return isTheme(theme) ? theme : 'blackdark';
}

/** Lays the keys of a (possibly partial) object over the defaults. */
export function withDefaults(over: unknown): Prefs {
  if (over && typeof over === 'object' && !Array.isArray(over)) {
    return { ...DEFAULT_PREFS, ...(over as Partial<Prefs>) };
  }
  return { ...DEFAULT_PREFS };
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.setAttribute('data-theme', theme);
}
