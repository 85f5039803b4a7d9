/** An error's message, else its text. */
export function errorMessage(err: unknown): string {
  if (err instanceof Error && err.message) return err.message;
  if (err && typeof err === 'object' && 'message' in err) {
    const message = (err as { message: unknown }).message;
    if (typeof message === 'string' && message) return message;
  }
  return String(err);
}

/** For toasts: drops a leading "Error:" (any case) and the spaces after it. */
export function cleanErrorText(err: unknown, fallback: string): string {
  const text = errorMessage(err).replace(/^error:\s*/i, '');
  return text === '' ? fallback : text;
}

/** An error's message when it has one, else the given text. */
export function messageOr(err: unknown, fallback: string): string {
  if (err instanceof Error && err.message) return err.message;
  if (err && typeof err === 'object' && 'message' in err) {
    const message = (err as { message: unknown }).message;
    if (typeof message === 'string' && message) return message;
  }
  return fallback;
}

/**
 * What the backend answers a start whose server is up but still loading its
 * data: no failure, the row turns "running" by itself once the server is ready.
 */
const STILL_LOADING = 'is still loading its data and will be running once it is ready';

export function isStillLoading(err: unknown): boolean {
  return errorMessage(err).includes(STILL_LOADING);
}
