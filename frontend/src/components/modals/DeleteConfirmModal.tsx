import { TriangleAlert } from 'lucide-react';
import { Fragment, useState } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import type { Instance } from '../../lib/types';
import { Spinner } from '../Spinner';
import { BUTTON_DANGER, BUTTON_SECONDARY, Modal } from './Modal';

export interface DeleteConfirmModalProps {
  instance: Instance | null;
  isOpen: boolean;
  onClose: () => void;
  /** Deletes the instance; AppRoot's handler reports its own failures and never rejects. */
  onConfirm: (id: string) => Promise<void>;
  /** Places the focus on closing once the control that opened the dialog has gone with its row. */
  returnFocus?: () => boolean;
}

export function DeleteConfirmModal(props: DeleteConfirmModalProps) {
  const { instance, isOpen, onClose, onConfirm, returnFocus } = props;
  const { t } = useI18n();
  const [deleting, setDeleting] = useState(false);

  if (!isOpen || !instance) return null;

  const confirm = async () => {
    if (deleting) return;
    setDeleting(true);
    try {
      await onConfirm(instance.id);
      onClose();
    } catch (err) {
      console.error('Delete instance failed:', err);
    } finally {
      setDeleting(false);
    }
  };

  return (
    <Modal onDismiss={onClose} testId="delete-confirm-modal" width="max-w-sm" returnFocus={returnFocus}>
      {(titleId) => (
        <>
          <div className="flex flex-col items-center gap-3 px-6 pb-4 pt-6 text-center">
            <span className="inline-flex h-11 w-11 items-center justify-center rounded-full bg-bad/15 text-bad">
              <TriangleAlert size={22} aria-hidden="true" />
            </span>
            <h2 id={titleId} className="text-base font-semibold">
              {t('modals.deleteConfirm.title')}
            </h2>
            <p data-testid="delete-message" className="w-full text-sm text-fg [overflow-wrap:anywhere]">
              {t('modals.deleteConfirm.message', { name: instance.name, port: instance.port })}
            </p>
            {instance.status === 'running' && (
              <p
                data-testid="delete-running-warning"
                className="rounded-md border border-busy/40 bg-busy/10 px-3 py-2 text-xs text-busy"
              >
                {t('modals.deleteConfirm.runningWarning')}
              </p>
            )}
            <code
              data-testid="delete-data-dir"
              className="selectable w-full rounded-md bg-app px-2.5 py-1.5 font-mono text-[11px] text-muted [overflow-wrap:anywhere]"
            >
              <PathText path={instance.data_dir} />
            </code>
          </div>
          <div className="flex justify-end gap-2 border-t border-line px-5 py-3">
            <button
              type="button"
              // Stays in the Tab order while the delete runs, and ignores presses.
              aria-disabled={deleting || undefined}
              onClick={() => {
                if (!deleting) onClose();
              }}
              className={`${BUTTON_SECONDARY} ${deleting ? 'cursor-default opacity-60' : ''}`}
            >
              {t('modals.deleteConfirm.cancel')}
            </button>
            <button
              type="button"
              id="btn-confirm-delete-instance"
              // Keeps the focus while it works (a disabled button would drop
              // it onto the page), and ignores presses meanwhile.
              aria-disabled={deleting || undefined}
              onClick={() => void confirm()}
              className={`${BUTTON_DANGER} ${deleting ? 'cursor-default opacity-50' : ''}`}
            >
              {deleting ? (
                <>
                  <Spinner size={13} />
                  {t('modals.deleteConfirm.deleting')}
                </>
              ) : (
                t('modals.deleteConfirm.delete')
              )}
            </button>
          </div>
        </>
      )}
    </Modal>
  );
}

/** A path that wraps after its separators, and inside a part only when that part alone is too long. */
function PathText({ path }: { path: string }) {
  const parts = path.split(/(?<=\/)/);
  return (
    <>
      {parts.map((part, at) => (
        <Fragment key={at}>
          {part}
          {at < parts.length - 1 && <wbr />}
        </Fragment>
      ))}
    </>
  );
}
