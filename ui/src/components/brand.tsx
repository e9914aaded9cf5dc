// The product's logo and word mark.

export function Logo({ size = 28 }: { size?: number }) {
  return (
    <svg className="kv-logo" width={size} height={size} viewBox="0 0 120 120" aria-hidden="true">
      <rect x="14" y="22" width="58" height="44" rx="14" fill="none" stroke="var(--logo-stroke)" strokeWidth="7" />
      <path d="M28 66 L22 80 L40 66" fill="none" stroke="var(--logo-stroke)" strokeWidth="7" strokeLinejoin="round" />
      <rect x="48" y="48" width="58" height="44" rx="14" fill="var(--accent)" />
      <path d="M92 92 L98 104 L80 92 Z" fill="var(--accent)" />
    </svg>
  );
}

export function Wordmark({ size = 18 }: { size?: number }) {
  return (
    <span className="kv-wordmark" style={{ fontSize: size }}>
      Kor<span>vale</span>
    </span>
  );
}
