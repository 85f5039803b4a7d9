import type { ReleaseInfo } from '../../lib/types';

// Placeholder: the About and update dialog is built in its own change; AppRoot
// already renders it with its final props and owns the mandatory-update lock.
export interface AboutModalProps {
  isOpen: boolean;
  /** Ignored by AppRoot while the mandatory-update lock is on. */
  onClose: () => void;
  /** The release information found by the start-up check, if any. */
  initialReleaseInfo: ReleaseInfo | null;
}

export function AboutModal(_props: AboutModalProps) {
  return null;
}
