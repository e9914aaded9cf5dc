// One video of the call window: a remote camera or screen share, or the self view.

import { useEffect, useRef } from 'react';
import { Pin, PinOff } from 'lucide-react';
import { joinClasses } from '../../components';

export function StreamVideo({ stream, className }: { stream: MediaStream; className?: string }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const video = ref.current;
    if (!video) return;
    if (video.srcObject !== stream) video.srcObject = stream;
    video.play().catch(() => undefined);
  }, [stream]);
  // Voices play through the engine's own audio elements: videos stay muted.
  return <video ref={ref} className={className} autoPlay playsInline muted aria-hidden="true" />;
}

export function CallTile({
  stream,
  label,
  screen,
  stage,
  pinTitle,
  mirror,
  onPin,
  onDoubleClick,
  className,
}: {
  stream: MediaStream;
  label: string;
  screen: boolean;
  /** the tile on the spotlight */
  stage?: boolean;
  /** the pin button's title; none for the self view */
  pinTitle?: string;
  mirror?: boolean;
  onPin?: () => void;
  onDoubleClick?: () => void;
  className?: string;
}) {
  return (
    <figure
      className={joinClasses('cw-tile', screen && 'screen', stage && 'stage', mirror && 'mirror', className)}
      onClick={onPin}
      onDoubleClick={onDoubleClick}
    >
      <StreamVideo stream={stream} />
      <figcaption className="cw-caption">{label}</figcaption>
      {pinTitle && onPin && (
        <button
          type="button"
          className="cw-tile-btn"
          title={pinTitle}
          aria-label={`${pinTitle}: ${label}`}
          onClick={(e) => {
            e.stopPropagation();
            onPin();
          }}
        >
          {stage ? <PinOff size={16} aria-hidden="true" /> : <Pin size={16} aria-hidden="true" />}
        </button>
      )}
    </figure>
  );
}
