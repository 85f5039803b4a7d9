import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mockInstances } from '../lib/mock';
import type { Instance } from '../lib/types';
import { InstanceList, scrollRowIntoView } from './InstanceList';

const many = (count: number): Instance[] =>
  Array.from({ length: count }, (_, n) => ({ ...mockInstances[0], id: `r-${n}`, name: `row ${n}` }));

const drawnIds = () =>
  [...document.querySelectorAll('[id^="service-row-"]')].map((row) => row.id.replace('service-row-', ''));

const focusedRow = () => document.activeElement?.closest('[id^="service-row-"]')?.id ?? '';

function renderList(instances: Instance[]) {
  const props = { progressOf: () => undefined, onStart: vi.fn(), onStop: vi.fn() };
  const view = render(
    <div style={{ overflowY: 'auto' }}>
      <InstanceList instances={instances} {...props} />
    </div>,
  );
  return { rerender: (next: Instance[]) => view.rerender(
    <div style={{ overflowY: 'auto' }}>
      <InstanceList instances={next} {...props} />
    </div>,
  ) };
}

describe('InstanceList', () => {
  // The test DOM lays nothing out and cannot scroll; what matters here is
  // which rows are drawn and where the focus goes.
  const scrolled: string[] = [];
  beforeEach(() => {
    scrolled.length = 0;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.querySelector('[id^="service-row-"]')?.id ?? this.id);
    };
  });
  afterEach(() => {
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });

  it('draws the rows of one view, the first and the last, not all of them', () => {
    renderList(many(1000));
    const ids = drawnIds();
    expect(ids.length).toBeLessThan(40);
    expect(ids.slice(0, 3)).toEqual(['r-0', 'r-1', 'r-2']);
    expect(ids[ids.length - 1]).toBe('r-999');
  });

  it('a list just shown draws the rows in view first and those beyond it after its first frame', async () => {
    const inView = Math.ceil(window.innerHeight / 68);
    renderList(many(1000));
    const firstPass = drawnIds();
    expect(firstPass).toEqual([...many(inView + 1).map((i) => i.id), 'r-999']);
    await act(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 5))));
    expect(drawnIds()).toEqual([...many(inView + 5).map((i) => i.id), 'r-999']);
  });

  it('scrollRowIntoView draws a row far from the view, scrolls to it and focuses it', () => {
    renderList(many(1000));
    expect(drawnIds()).not.toContain('r-700');
    act(() => scrollRowIntoView('r-700'));
    expect(scrolled).toEqual(['service-row-r-700']);
    expect(focusedRow()).toBe('service-row-r-700');
    // The focused row keeps its neighbours, so Tab and Shift+Tab go on in order.
    expect(drawnIds()).toEqual(expect.arrayContaining(['r-699', 'r-700', 'r-701']));
  });

  it('a row asked for before it is listed is shown when it arrives; focus: false leaves the focus', () => {
    const { rerender } = renderList(many(3));
    act(() => scrollRowIntoView('new-one'));
    expect(scrolled).toEqual([]);
    rerender([...many(3), { ...mockInstances[0], id: 'new-one' }]);
    expect(focusedRow()).toBe('service-row-new-one');

    act(() => scrollRowIntoView('r-1', { focus: false }));
    expect(scrolled).toEqual(['service-row-new-one', 'service-row-r-1']);
    expect(focusedRow()).toBe('service-row-new-one');
  });
});
