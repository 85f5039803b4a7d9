// Keeps the shown list in step when list replies and status events cross.
//
// A reply tells what the backend held when it was asked, and it may come back
// after events that are newer than that. So every request and every local
// change of a row (an event, a start or stop under way, a delete) takes a tick
// of one clock: a reply asked for before the last applied one is dropped, and
// a row changed after its reply was asked for keeps its newer state.
import type { Instance } from './types';

interface Mark {
  at: number;
  /** The row's newer status, or none when the row was removed. */
  status: string | null;
}

export class ListOrder {
  private clock = 0;
  private applied = 0;
  private marks = new Map<string, Mark>();

  /** A ticket for a list request about to be sent. */
  request(): number {
    return ++this.clock;
  }

  /** The row's status changed here (an event, or a change under way). */
  noteStatus(id: string, status: string): void {
    this.marks.set(id, { at: ++this.clock, status });
  }

  /** The row was removed here. */
  noteRemoved(id: string): void {
    this.marks.set(id, { at: ++this.clock, status: null });
  }

  /**
   * The list to show for the reply to `ticket`, or null when a newer reply
   * has been applied already.
   */
  accept(ticket: number, list: Instance[]): Instance[] | null {
    if (ticket < this.applied) return null;
    this.applied = ticket;
    const shown: Instance[] = [];
    for (const instance of list) {
      const mark = this.marks.get(instance.id);
      if (!mark || mark.at < ticket) shown.push(instance);
      else if (mark.status !== null) shown.push({ ...instance, status: mark.status });
    }
    // What happened before this request is in its reply; later replies need no mark for it.
    for (const [id, mark] of this.marks) if (mark.at < ticket) this.marks.delete(id);
    return shown;
  }
}
