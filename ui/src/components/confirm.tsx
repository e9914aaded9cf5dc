// The program's own yes-or-no question: a modal dialog titled with the
// program's name, the question as its description, Cancel first (and
// focused) and the action's button after it. Escape, the close button and a
// click beside the dialog cancel. While the action runs, its button shows a
// spinner and nothing cancels.

import { useState, type ReactNode } from 'react';
import { Button } from './buttons';
import { Modal } from './modal';

/** The program's name, the title of its questions. */
export const PROGRAM_NAME = 'Korvale';

export interface ConfirmDialogProps {
  open: boolean;
  /** The question, read out with the title when the dialog opens. */
  question: string;
  /** The label of the button that does it. */
  action: string;
  cancel: string;
  /** Does it; the dialog stays open, its button busy, until this settles. */
  onConfirm: () => void | Promise<void>;
  onCancel: () => void;
  /** More about what happens, under the question. */
  children?: ReactNode;
}

export function ConfirmDialog({ open, question, action, cancel, onConfirm, onCancel, children }: ConfirmDialogProps) {
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    try {
      await onConfirm();
    } finally {
      setBusy(false);
    }
  };
  const dismiss = () => {
    if (!busy) onCancel();
  };
  return (
    <Modal
      open={open}
      onClose={dismiss}
      role="alertdialog"
      width={440}
      title={PROGRAM_NAME}
      description={question}
      footer={
        <>
          <Button disabled={busy} onClick={dismiss}>
            {cancel}
          </Button>
          <Button variant="danger" loading={busy} onClick={() => void confirm()}>
            {action}
          </Button>
        </>
      }
    >
      {children}
    </Modal>
  );
}
