import type { Instance } from '../../lib/types';

// Placeholder: the settings dialog is built in its own change; AppRoot already
// renders it with its final props.
export interface EditServiceModalProps {
  /** None: the dialog draws nothing. */
  instance: Instance | null;
  onClose: () => void;
  onUpdated: () => void;
  onOpenLogs: (instance: Instance) => void;
  onDelete: (instance: Instance) => void;
}

export function EditServiceModal(_props: EditServiceModalProps) {
  return null;
}
