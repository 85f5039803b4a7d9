import type { Instance } from '../../lib/types';

// Placeholder: the logs dialog is built in its own change; AppRoot already
// renders it with its final props.
export interface LogsModalProps {
  instance: Instance | null;
  onClose: () => void;
}

export function LogsModal(_props: LogsModalProps) {
  return null;
}
