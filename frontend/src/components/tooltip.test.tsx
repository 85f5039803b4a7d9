import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { TOOLTIP_DELAY_MS, TooltipLayer } from './Tooltip';

const shown = () => screen.queryByRole('tooltip')?.textContent ?? null;

/**
 * Moves focus after a Tab, so that it is a visible one. (The key is sent to
 * the page: jsdom's guess ignores a key sent to the element focus leaves.)
 */
function tabTo(el: HTMLElement) {
  fireEvent.keyDown(document.body, { key: 'Tab' });
  act(() => el.focus());
}

const buttons = (withLogs = true) => (
  <>
    {withLogs && <button data-tip="Logs">logs</button>}
    <button data-tip="Switch to dark mode">theme</button>
    <button>plain</button>
    <TooltipLayer />
  </>
);

function page() {
  const utils = render(buttons());
  const [logs, theme, plain] = screen.getAllByRole('button');
  return { ...utils, logs, theme, plain };
}

describe('TooltipLayer and keyboard focus', () => {
  it('shows the tip of the focused button, follows it and its text, and leaves with the focus', async () => {
    const { logs, theme, plain } = page();
    // Focus from a click is the pointer's: its tip comes with the hover delay, if at all.
    fireEvent.pointerDown(logs);
    fireEvent.mouseDown(logs);
    act(() => logs.focus());
    expect(shown()).toBeNull();
    tabTo(theme);
    expect(shown()).toBe('Switch to dark mode');
    tabTo(logs);
    expect(shown()).toBe('Logs');
    tabTo(theme);
    expect(shown()).toBe('Switch to dark mode');
    // The button changes its tip while focused (pressed): the shown one follows.
    await act(async () => theme.setAttribute('data-tip', 'Switch to light mode'));
    expect(shown()).toBe('Switch to light mode');
    // Other keys leave it; focus elsewhere takes it away.
    fireEvent.keyDown(theme, { key: 'Enter' });
    expect(shown()).toBe('Switch to light mode');
    tabTo(plain);
    expect(shown()).toBeNull();
  });

  it('a focused button taken out of the page takes its tip along', async () => {
    const { theme, logs, rerender } = page();
    tabTo(theme);
    tabTo(logs);
    expect(shown()).toBe('Logs');
    await act(async () => rerender(buttons(false)));
    expect(logs.isConnected).toBe(false);
    expect(shown()).toBeNull();
  });

  it('Escape takes the tip away and reaches nothing else; the next Escape does', () => {
    const { logs, theme } = page();
    const heard: string[] = [];
    const listener = (where: string) => (e: KeyboardEvent) => {
      if (e.key === 'Escape') heard.push(where);
    };
    const onWindow = listener('window');
    const onDocument = listener('document');
    window.addEventListener('keydown', onWindow);
    document.addEventListener('keydown', onDocument);
    try {
      // (jsdom takes a first focus from nowhere for an unseen one.)
      tabTo(theme);
      tabTo(logs);
      expect(shown()).toBe('Logs');
      fireEvent.keyDown(logs, { key: 'Escape' });
      expect(shown()).toBeNull();
      expect(heard).toEqual([]);
      expect(document.activeElement).toBe(logs);
      fireEvent.keyDown(logs, { key: 'Escape' });
      expect(heard).toEqual(['document', 'window']);
    } finally {
      window.removeEventListener('keydown', onWindow);
      document.removeEventListener('keydown', onDocument);
    }
  });
});

describe('TooltipLayer and the pointer', () => {
  const dialogPage = () =>
    render(
      <>
        <button data-tip="Logs">logs</button>
        <div role="dialog">
          <button data-tip="Close modal">x</button>
          <pre data-testid="text">text</pre>
        </div>
        <TooltipLayer />
      </>,
    );

  const hover = async (el: Element) => {
    fireEvent.pointerOver(el);
    await act(() => vi.advanceTimersByTimeAsync(TOOLTIP_DELAY_MS));
  };

  // where: the button hovered; tip: what shows.
  const CASES: { where: string; tip: string | null }[] = [
    { where: 'x', tip: 'Close modal' },
    { where: 'logs', tip: null },
  ];

  it.each(CASES)('over "$where" with a dialog open the tip is $tip', async ({ where, tip }) => {
    vi.useFakeTimers();
    try {
      dialogPage();
      await hover(screen.getByText(where));
      expect(shown()).toBe(tip);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a scroll of another box leaves the tip; a scroll that moves the button takes it away', async () => {
    vi.useFakeTimers();
    try {
      dialogPage();
      await hover(screen.getByText('x'));
      expect(shown()).toBe('Close modal');
      fireEvent.scroll(screen.getByTestId('text'));
      expect(shown()).toBe('Close modal');
      fireEvent.scroll(screen.getByRole('dialog'));
      expect(shown()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
