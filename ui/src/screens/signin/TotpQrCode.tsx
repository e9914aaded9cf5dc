import { useMemo } from 'react';
import qrcode from 'qrcode-generator';

const CELL = 4;
const MARGIN = 3;

/** The dark cells of the QR symbol of a text: level M, byte mode, smallest version. */
export function qrMatrix(text: string): boolean[][] {
  // The encoder's default byte conversion keeps the low eight bits of each UTF-16 unit.
  const qr = qrcode(0, 'M');
  qr.addData(text, 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  const rows: boolean[][] = [];
  for (let r = 0; r < n; r++) {
    const row: boolean[] = [];
    for (let c = 0; c < n; c++) row.push(qr.isDark(r, c));
    rows.push(row);
  }
  return rows;
}

export function qrPath(matrix: boolean[][]): string {
  let d = '';
  matrix.forEach((row, r) =>
    row.forEach((dark, c) => {
      if (dark) d += `M${MARGIN + c * CELL} ${MARGIN + r * CELL}h${CELL}v${CELL}h-${CELL}z`;
    }),
  );
  return d;
}

export function TotpQrCode({ text, label }: { text: string; label: string }) {
  const { size, path } = useMemo(() => {
    const m = qrMatrix(text);
    return { size: m.length * CELL + 2 * MARGIN, path: qrPath(m) };
  }, [text]);
  return (
    <div className="cl-qr" role="img" aria-label={label}>
      <svg viewBox={`0 0 ${size} ${size}`} preserveAspectRatio="xMidYMid meet" shapeRendering="crispEdges">
        <rect width={size} height={size} fill="#fff" />
        <path d={path} fill="#000" />
      </svg>
    </div>
  );
}
