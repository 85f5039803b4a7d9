import type { Instance } from '../../lib/types';

// Placeholder: the delete dialog is built in its own change; AppRoot already
// renders it with its final props.
export interface DeleteConfirmModalProps {
  instance: Instance | null;
  isOpen: boolean;
  onClose: () => void;
  /** Deletes the instance; AppRoot's handler reports its own failures and never rejects. */
  onConfirm: (id: string) => Promise<void>;
}

export function DeleteConfirmModal(_props: DeleteConfirmModalProps) {
  return null;
}
