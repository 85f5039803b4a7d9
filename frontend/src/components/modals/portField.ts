// Port fields hold a number; what the user types is read leniently and the
// range is judged only when the form is sent.

/** A number field's text as a port: anything that is not a number counts as 0. */
export function parsePortField(text: string): number {
  const port = Number.parseInt(text, 10);
  return Number.isFinite(port) ? port : 0;
}

/** 0 stands for an empty field. */
export function portFieldText(port: number): string {
  return port === 0 ? '' : String(port);
}

/** Ports an instance may use: the unprivileged range. */
export function isValidPort(port: number): boolean {
  return Number.isInteger(port) && port >= 1024 && port <= 65535;
}
