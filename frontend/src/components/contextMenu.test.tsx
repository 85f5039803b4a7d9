import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { mockInstances } from '../lib/mock';
import type { Instance } from '../lib/types';
import { EmptyState } from './EmptyState';
import { placeMenu } from './menuPlacement';
import { ServiceContextMenu } from './ServiceContextMenu';

describe('placeMenu (220 x 330 menu)', () => {
  it.each([
    ['fits as asked', 100, 100, 850, 660, 100, 100],
    ['right edge', 800, 100, 850, 660, 622, 100],
    ['bottom edge', 100, 600, 850, 660, 100, 322],
    ['bottom-right corner: 8 px from both edges', 849, 659, 850, 660, 622, 322],
    ['negative position', -20, -5, 850, 660, 8, 8],
    ['window smaller than the menu', 50, 50, 200, 300, 8, 8],
    ['exactly fitting', 630, 330, 850, 660, 630, 330],
  ])('%s', (_name, x, y, w, h, ex, ey) => {
    expect(placeMenu(x, y, w, h)).toEqual({ x: ex, y: ey });
  });
});

function instance(status: string): Instance {
  return { ...mockInstances[0], status };
}

function renderMenu(status: string, overrides: Record<string, unknown> = {}) {
  const handlers = {
    onClose: vi.fn(),
    onStart: vi.fn(),
    onStop: vi.fn(),
    onOpenConnect: vi.fn(),
    onOpenTerminal: vi.fn(),
    onOpenLogs: vi.fn(),
    onOpenDataDir: vi.fn(),
    onOpenEdit: vi.fn(),
    onDelete: vi.fn(),
    onCopyURI: vi.fn(),
    onCopyPort: vi.fn(),
    ...overrides,
  };
  const utils = render(
    <div>
      <div data-testid="outside">outside</div>
      <ServiceContextMenu instance={instance(status)} x={10} y={10} {...handlers} />
    </div>,
  );
  return { ...utils, handlers };
}

const items = () => screen.getAllByRole('menuitem').map((b) => b.textContent);

describe('ServiceContextMenu', () => {
  it.each([
    ['running', 'Stop Instance', 'Delete instance'],
    ['stopped', 'Start Instance', 'Delete instance'],
    ['error', 'Start Instance', 'Delete instance'],
    ['starting', 'Starting…', 'Delete instance'],
    ['stopping', 'Stopping…', 'Delete instance'],
    ['downloading', null, 'Cancel & Remove'],
  ])('status %s: first item %s, last item %s', (status, first, last) => {
    renderMenu(status);
    const texts = items();
    const middle = [
      'Connection Info',
      'Open in Terminal',
      'View Logs',
      'Open Data Folder',
      'Settings',
      'Copy Connection URI',
      'Copy Port',
    ];
    expect(texts).toEqual([...(first ? [first] : []), ...middle, last]);
    if (status === 'starting' || status === 'stopping') {
      // Marked, not disabled: a disabled item would drop the focus it may have.
      expect(screen.getAllByRole('menuitem')[0].getAttribute('aria-disabled')).toBe('true');
    }
  });

  it('shows the name and ":" + port', () => {
    renderMenu('running');
    expect(screen.getByRole('menu').textContent).toContain('pg-primary:5432');
  });

  it('every item runs its handler, then closes', () => {
    const { handlers } = renderMenu('running');
    const click = (text: string) => fireEvent.click(screen.getByText(text));
    click('Stop Instance');
    expect(handlers.onStop).toHaveBeenCalledWith('inst-pg-01');
    click('Copy Connection URI');
    expect(handlers.onCopyURI).toHaveBeenCalledWith('postgresql://postgres@127.0.0.1:5432/postgres');
    click('Copy Port');
    expect(handlers.onCopyPort).toHaveBeenCalledWith(5432);
    click('Settings');
    expect(handlers.onOpenEdit.mock.calls[0][0].id).toBe('inst-pg-01');
    click('Delete instance');
    expect(handlers.onDelete).toHaveBeenCalledTimes(1);
    expect(handlers.onClose).toHaveBeenCalledTimes(5);
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' }), 1],
    ['another key', () => fireEvent.keyDown(document, { key: 'a' }), 0],
    ['a press outside', () => fireEvent.mouseDown(screen.getByTestId('outside')), 1],
    ['a press inside', () => fireEvent.mouseDown(screen.getByRole('menu')), 0],
    ['a scroll anywhere', () => fireEvent.scroll(screen.getByTestId('outside')), 1],
    ['a window scroll', () => fireEvent.scroll(window), 1],
  ])('%s closes it: %s', (_name, act, closes) => {
    const { handlers } = renderMenu('stopped');
    act();
    expect(handlers.onClose).toHaveBeenCalledTimes(closes);
  });

  it('suppresses right clicks on itself', () => {
    renderMenu('stopped');
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    screen.getByRole('menu').dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});

describe('EmptyState', () => {
  const CARDS = [
    ['btn-quick-add-postgres', 'postgresql', 'PostgreSQL', 'Port 5432'],
    ['btn-quick-add-mysql', 'mysql', 'MySQL', 'Port 3306'],
    ['btn-quick-add-mariadb', 'mariadb', 'MariaDB', 'Port 3306'],
    ['btn-quick-add-redis', 'redis', 'Redis', 'Port 6379'],
  ];

  it('offers four cards in order, each starting a quick add of its engine', () => {
    const onQuickCreate = vi.fn();
    const onOpenCreateModal = vi.fn();
    const { container } = render(
      <EmptyState onQuickCreate={onQuickCreate} onOpenCreateModal={onOpenCreateModal} creatingEngine={null} />,
    );
    expect(screen.getByText('Create Instance')).toBeTruthy();
    const cards = [...container.querySelectorAll('button[id^="btn-quick-add-"]')];
    expect(cards.map((c) => c.id)).toEqual(CARDS.map((c) => c[0]));
    cards.forEach((card, i) => {
      expect(card.textContent).toContain(CARDS[i][2]);
      expect(card.textContent).toContain(CARDS[i][3]);
      expect(card.textContent).toContain('+ Add');
      fireEvent.click(card);
    });
    expect(onQuickCreate.mock.calls.map((c) => c[0])).toEqual(CARDS.map((c) => c[1]));
    fireEvent.click(container.querySelector('#btn-empty-configure-custom')!);
    expect(onOpenCreateModal).toHaveBeenCalledTimes(1);
  });

  it('while an engine is being added, every card and the custom button ignore clicks', () => {
    const onQuickCreate = vi.fn();
    const onOpenCreateModal = vi.fn();
    const { container } = render(
      <EmptyState onQuickCreate={onQuickCreate} onOpenCreateModal={onOpenCreateModal} creatingEngine="mysql" />,
    );
    for (const [id] of CARDS) fireEvent.click(container.querySelector(`#${id}`)!);
    fireEvent.click(container.querySelector('#btn-empty-configure-custom')!);
    expect(onQuickCreate).not.toHaveBeenCalled();
    expect(onOpenCreateModal).not.toHaveBeenCalled();
    expect(container.querySelector('#btn-quick-add-mysql')!.textContent).toContain('Adding…');
    expect(container.querySelector('#btn-quick-add-redis')!.textContent).toContain('+ Add');
  });
});
