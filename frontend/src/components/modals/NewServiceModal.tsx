// Placeholder: the create dialog is built in its own change; AppRoot already
// renders it with its final props.
export interface NewServiceModalProps {
  isOpen: boolean;
  onClose: () => void;
  /** Called with the new instance's id. */
  onCreated: (id: string) => void;
  /** Called with every error text the dialog shows. */
  onError: (text: string) => void;
}

export function NewServiceModal(_props: NewServiceModalProps) {
  return null;
}
