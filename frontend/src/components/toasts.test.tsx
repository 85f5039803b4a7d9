import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { I18nProvider } from '../i18n/I18nProvider';
import { ToastStack, type Toast } from './Toasts';

const TOASTS: Toast[] = [
  { id: 'a', text: 'cache started', type: 'success' },
  { id: 'b', text: 'cache stopped', type: 'info' },
];

function page(toasts: Toast[], withOpener = true) {
  const ui = (list: Toast[], opener: boolean) => (
    <I18nProvider>
      {opener && <button id="opener">Logs</button>}
      <button id="btn-refresh">Refresh</button>
      <ToastStack toasts={list} onDismiss={() => {}} />
    </I18nProvider>
  );
  const utils = render(ui(toasts, withOpener));
  return { ...utils, show: (list: Toast[], opener = withOpener) => utils.rerender(ui(list, opener)) };
}

const closeOf = (text: string) =>
  screen.getByText(text).closest('[data-toast-type]')!.querySelector('button')!;

describe('a toast that goes while it has the focus', () => {
  // leaving: the toast that goes; openerGone: the control focused before the toasts is gone by then.
  const CASES: { what: string; leaving: string; openerGone: boolean; focus: string }[] = [
    { what: 'gives it back to the control focused before the toasts', leaving: 'a', openerGone: false, focus: 'opener' },
    { what: "gives it to the next toast's Close when that control is gone", leaving: 'a', openerGone: true, focus: 'cache stopped' },
  ];

  it.each(CASES)('$what', ({ leaving, openerGone, focus }) => {
    const { show } = page(TOASTS);
    act(() => document.getElementById('opener')!.focus());
    act(() => closeOf('cache started').focus());
    if (openerGone) show(TOASTS, false);
    show(TOASTS.filter((toast) => toast.id !== leaving), !openerGone);
    const active = document.activeElement!;
    expect(active.id || active.closest('[data-toast-type]')?.textContent).toBe(focus);
  });

  it('the last toast gone, with the earlier control gone too, leaves the focus on a stable control', () => {
    const { show } = page([TOASTS[0]]);
    act(() => document.getElementById('opener')!.focus());
    act(() => closeOf('cache started').focus());
    show([TOASTS[0]], false);
    show([], false);
    expect(document.activeElement!.id).toBe('btn-refresh');
  });

  it('a toast that goes without the focus moves nothing', () => {
    const { show } = page(TOASTS);
    act(() => document.getElementById('btn-refresh')!.focus());
    show([TOASTS[1]]);
    expect(document.activeElement!.id).toBe('btn-refresh');
  });

  it('its Close has a name and the page tooltip', () => {
    page([TOASTS[0]]);
    const close = closeOf('cache started');
    expect(close.getAttribute('aria-label')).toBe('Close');
    expect(close.dataset.tip).toBe('Close');
  });
});

describe('a toast the user is on', () => {
  it('holds while its Close has the focus or the pointer is over it, and has its whole time again after', () => {
    vi.useFakeTimers();
    try {
      const gone: string[] = [];
      render(
        <I18nProvider>
          <button id="btn-refresh">Refresh</button>
          <ToastStack toasts={[TOASTS[0]]} onDismiss={(id) => gone.push(id)} />
        </I18nProvider>,
      );
      const toast = screen.getByText('cache started').closest<HTMLElement>('[data-toast-type]')!;
      act(() => closeOf('cache started').focus());
      act(() => vi.advanceTimersByTime(10_000));
      expect(gone).toEqual([]);
      act(() => document.getElementById('btn-refresh')!.focus());
      act(() => vi.advanceTimersByTime(2799));
      expect(gone).toEqual([]);
      fireEvent.pointerEnter(toast);
      act(() => vi.advanceTimersByTime(10_000));
      expect(gone).toEqual([]);
      fireEvent.pointerLeave(toast);
      act(() => vi.advanceTimersByTime(2799));
      expect(gone).toEqual([]);
      act(() => vi.advanceTimersByTime(1));
      expect(gone).toEqual(['a']);
    } finally {
      vi.useRealTimers();
    }
  });
});
