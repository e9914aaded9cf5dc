// Initials and background colour of an initials avatar.

export function avatarInitials(name: string): string {
  const parts = name.split(/\s+/).filter((p) => p.length > 0).slice(0, 2);
  const initials = parts.map((p) => p.charAt(0).toUpperCase()).join('');
  return initials || '?';
}

export function avatarHue(name: string): number {
  let hue = 0;
  for (const ch of name) {
    hue = (hue * 31 + ch.charCodeAt(0)) % 360;
  }
  if (hue >= 250 && hue <= 330) hue = (hue + 100) % 360;
  return hue;
}

export function avatarColor(name: string): string {
  // Yellow, green and cyan are bright at the same lightness: darker there, so
  // the white initials keep their contrast.
  const hue = avatarHue(name);
  const lightness = hue >= 35 && hue <= 210 ? 30 : 42;
  return `hsl(${hue}, 55%, ${lightness}%)`;
}
