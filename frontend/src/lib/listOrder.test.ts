import { describe, expect, it } from 'vitest';
import { ListOrder } from './listOrder';
import type { Instance } from './types';

const row = (id: string, status: string) => ({ id, status }) as Instance;
const statuses = (list: Instance[] | null) => list && list.map((i) => `${i.id}:${i.status}`);

describe('ListOrder', () => {
  it('drops a reply asked for before the last one applied', () => {
    const order = new ListOrder();
    const first = order.request();
    const second = order.request();
    expect(statuses(order.accept(second, [row('a', 'running')]))).toEqual(['a:running']);
    expect(order.accept(first, [row('a', 'stopped')])).toBeNull();
  });

  it.each([
    ['a status event', (o: ListOrder) => o.noteStatus('a', 'running'), ['a:running', 'b:stopped']],
    ['a removal', (o: ListOrder) => o.noteRemoved('a'), ['b:stopped']],
  ])('keeps %s that came while the request was out', (_name, change, shown) => {
    const order = new ListOrder();
    const ticket = order.request();
    change(order);
    expect(statuses(order.accept(ticket, [row('a', 'stopped'), row('b', 'stopped')]))).toEqual(shown);
  });

  it('lets a reply asked for after a change tell the truth, also for a row not listed yet', () => {
    const order = new ListOrder();
    order.noteStatus('new', 'stopped');
    const ticket = order.request();
    expect(statuses(order.accept(ticket, [row('new', 'error')]))).toEqual(['new:error']);
    // The change is settled: an even later reply is taken as it is.
    expect(statuses(order.accept(order.request(), [row('new', 'running')]))).toEqual(['new:running']);
  });

  it('an event for a row that only a later-arriving reply lists still wins over that reply', () => {
    const order = new ListOrder();
    const ticket = order.request();
    order.noteStatus('new', 'stopped');
    expect(statuses(order.accept(ticket, [row('new', 'downloading')]))).toEqual(['new:stopped']);
  });
});
