import type { Instance } from '../../lib/types';

// Placeholder: the connection dialog is built in its own change; AppRoot
// already renders it with its final props.
export interface ConnectionModalProps {
  instance: Instance | null;
  onClose: () => void;
}

export function ConnectionModal(_props: ConnectionModalProps) {
  return null;
}
