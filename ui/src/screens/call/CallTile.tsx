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
  spot,
  pinTitle,
  mirrored,
  onPin,
  onDoubleClick,
  className,
}: {
  stream: MediaStream;
  label: string;
  screen: boolean;
  spot?: boolean;
  /** the pin button's title; none for the self view */
  pinTitle?: string;
  mirrored?: boolean;
  onPin?: () => void;
  onDoubleClick?: () => void;
  className?: string;
}) {
  return (
    <figure
      className={joinClasses('cw-tile', screen && 'screen', spot && 'cw-spot', mirrored && 'mirrored', className)}
      onClick={onPin}
      onDoubleClick={onDoubleClick}
    >
      <StreamVideo stream={stream} />
      <figcaption className="cw-caption">{label}</figcaption>
      {pinTitle && onPin && (
        <button
          type="button"
          className="cw-pin"
          title={pinTitle}
          aria-label={`${pinTitle}: ${label}`}
          onClick={(e) => {
            e.stopPropagation();
            onPin();
          }}
        >
          {spot ? <PinOff size={16} aria-hidden="true" /> : <Pin size={16} aria-hidden="true" />}
        </button>
      )}
    </figure>
  );
}
