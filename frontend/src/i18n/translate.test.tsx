import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { en, type StringTable } from './en';
import { I18nProvider, useI18n } from './I18nProvider';
import { locales, translate } from './translate';

function leaves(table: StringTable): number {
  return Object.values(table).reduce<number>(
    (n, v) => n + (typeof v === 'string' ? 1 : leaves(v)),
    0,
  );
}

describe('string table', () => {
  it('has 223 texts under 11 groups', () => {
    expect(leaves(en)).toBe(223);
    expect(Object.keys(en)).toEqual([
      'common',
      'header',
      'statusFilter',
      'status',
      'toolbar',
      'emptyState',
      'serviceRow',
      'contextMenu',
      'modals',
      'toasts',
      'app',
    ]);
  });
});

describe('translate', () => {
  it.each([
    ['serviceRow.port', { port: 5432 }, 'Port 5432'],
    ['toasts.created', { name: 'pg', port: 5433 }, 'pg created (Port 5433)'],
    ['toasts.created', { name: 'pg' }, 'pg created (Port {port})'],
    ['statusFilter.running', { count: 0 }, 'Running (0)'],
    ['common.refresh', undefined, 'Refresh'],
    ['modals.newService.errors.portInUse', { port: 80 }, 'Port 80 is currently in use. Please select a different port.'],
    ['serviceRow.phases.downloaded', { bytes: '5 MB' }, '5 MB downloaded'],
    ['no.such.key', undefined, 'no.such.key'],
    ['common', undefined, 'common'],
    ['common.refresh.deeper', undefined, 'common.refresh.deeper'],
    ['common.toString', undefined, 'common.toString'],
    ['toasts.started', { name: '{port}' }, '{port} started'],
  ])('%s with %o gives %s', (key, params, text) => {
    expect(translate('en', key, params)).toBe(text);
  });

  it('falls back to English for a locale that lacks the text, then to the key', () => {
    locales.xx = { common: { refresh: 'Neu laden' } };
    try {
      expect(translate('xx', 'common.refresh')).toBe('Neu laden');
      expect(translate('xx', 'common.cancel')).toBe('Cancel');
      expect(translate('xx', 'serviceRow.port', { port: 1 })).toBe('Port 1');
      expect(translate('xx', 'nope')).toBe('nope');
      expect(translate('unknown', 'common.save')).toBe('Save');
    } finally {
      delete locales.xx;
    }
  });
});

describe('I18nProvider', () => {
  function Probe() {
    const { locale, t, setLocale, availableLocales } = useI18n();
    return (
      <div>
        <span data-testid="locale">{locale}</span>
        <span data-testid="text">{t('common.cancel')}</span>
        <span data-testid="count">{availableLocales.length}</span>
        <button onClick={() => setLocale('en')}>switch</button>
      </div>
    );
  }

  it.each([
    [null, 'en'],
    ['en', 'en'],
    ['klingon', 'en'],
  ])('stored locale %s starts as %s', (stored, expected) => {
    if (stored) window.localStorage.setItem('velmora-locale', stored);
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByTestId('locale').textContent).toBe(expected);
    expect(screen.getByTestId('text').textContent).toBe('Cancel');
    expect(screen.getByTestId('count').textContent).toBe('1');
  });

  it('setLocale stores the code', () => {
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    act(() => screen.getByText('switch').click());
    expect(window.localStorage.getItem('velmora-locale')).toBe('en');
  });
});
