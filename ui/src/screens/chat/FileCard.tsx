// A file message: a picture with its preview, or a card with the file's type
// icon; both can save the file when the organisation allows downloads.

import { useEffect, useState } from 'react';
import {
  Download,
  File,
  FileArchive,
  FileAudio,
  FileImage,
  FileSpreadsheet,
  FileText,
  FileVideo,
  ImageOff,
} from 'lucide-react';
import { UiBackend, errorString } from '../../backend/UiBackend';
import type { FileRef } from '../../backend/types';
import { Button, Modal, useToast } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { error_text } from '../../i18n/errorText';
import { fileKind, formatFileSize, isPreviewable } from './format';
import { previewUrl } from './presence';

const KIND_ICONS = {
  image: FileImage,
  video: FileVideo,
  audio: FileAudio,
  archive: FileArchive,
  sheet: FileSpreadsheet,
  document: FileText,
  file: File,
};

export function FileTypeIcon({ mime }: { mime: string }) {
  const Icon = KIND_ICONS[fileKind(mime)];
  return <Icon size={22} aria-hidden="true" />;
}

export function ProgressBar({ value }: { value: number }) {
  const pct = Math.round(Math.min(1, Math.max(0, value)) * 100);
  return (
    <div className="cl-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
      <span style={{ width: `${pct}%` }} />
    </div>
  );
}

export function FileCard({
  conversation,
  message,
  file,
  allowSave,
  progress,
  onLoad,
}: {
  conversation: string;
  message: string;
  file: FileRef;
  allowSave: boolean;
  progress: number | undefined;
  onLoad: () => void;
}) {
  const { t, lang } = useI18n();
  const toast = useToast();
  const previewable = isPreviewable(file);
  const [src, setSrc] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    setSrc(null);
    setFailed(false);
    if (!previewable) return;
    let live = true;
    previewUrl(conversation, message, file.mime).then(
      (url) => live && setSrc(url),
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [conversation, message, file.mime, previewable]);

  const save = async () => {
    setSaving(true);
    try {
      const path = await UiBackend.saveFile(conversation, message);
      if (path) toast('success', t('chat.saved', { path }));
    } catch (e) {
      toast('danger', error_text(t, errorString(e)));
    } finally {
      setSaving(false);
    }
  };

  const size = formatFileSize(file.size, lang);
  const saveButton = allowSave && (
    <Button
      variant="ghost"
      size="sm"
      className="cl-file-save"
      icon={<Download />}
      loading={saving}
      aria-label={t('chat.saveName', { name: file.name })}
      title={t('chat.save')}
      onClick={() => void save()}
    />
  );
  const bar = saving && progress !== undefined && <ProgressBar value={progress} />;

  if (previewable && !failed) {
    return (
      <div className="cl-file-image">
        <button
          type="button"
          className="cl-file-thumb"
          disabled={!src}
          aria-label={t('chat.openImage', { name: file.name })}
          onClick={() => setOpen(true)}
        >
          {src ? <img src={src} alt="" onLoad={onLoad} /> : <span className="cl-file-loading" />}
        </button>
        <div className="cl-file-caption">
          <span className="cl-file-name">{file.name}</span>
          <span className="cl-file-size">{size}</span>
          {saveButton}
        </div>
        {bar}
        {open && src && (
          <Modal
            open
            onClose={() => setOpen(false)}
            title={file.name}
            width={1000}
            footer={
              allowSave ? (
                <Button icon={<Download />} loading={saving} onClick={() => void save()}>
                  {t('chat.save')}
                </Button>
              ) : undefined
            }
          >
            <img className="cl-file-full" src={src} alt={file.name} />
          </Modal>
        )}
      </div>
    );
  }

  return (
    <div className="cl-file">
      <span className="cl-file-icon">{failed ? <ImageOff size={22} aria-hidden="true" /> : <FileTypeIcon mime={file.mime} />}</span>
      <div className="cl-file-main">
        <span className="cl-file-name" title={file.name}>
          {file.name}
        </span>
        <span className="cl-file-size">
          {size}
          {failed && ` · ${t('chat.previewFailed')}`}
        </span>
        {bar}
      </div>
      {saveButton}
    </div>
  );
}
