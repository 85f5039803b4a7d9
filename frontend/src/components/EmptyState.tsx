import { useLayoutEffect, useRef } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { engineCatalog } from '../lib/engines';
import { EngineMark } from './EngineMark';
import { ProductIcon } from './ProductIcon';
import { Spinner } from './Spinner';

export interface EmptyStateProps {
  onQuickCreate: (engine: string) => void;
  onOpenCreateModal: () => void;
  creatingEngine: string | null;
  /** Engines this system has no version of: shown, but not offered. */
  unavailable?: ReadonlySet<string>;
  /**
   * The empty state is about to leave (the first instance has arrived) while
   * it has the focus; called while it is still in the page.
   */
  onLeaveWithFocus?: () => void;
}

// The ports are what a fresh machine gets; the one actually used is suggested at creation.
const CARDS = [
  { id: 'btn-quick-add-postgres', engine: 'postgresql', port: 5432 },
  { id: 'btn-quick-add-mysql', engine: 'mysql', port: 3306 },
  { id: 'btn-quick-add-mariadb', engine: 'mariadb', port: 3306 },
  { id: 'btn-quick-add-redis', engine: 'redis', port: 6379 },
] as const;

/** The id of the card that quick-adds `engine`. */
export const quickAddCardId = (engine: string): string =>
  CARDS.find((card) => card.engine === engine)?.id ?? CARDS[0].id;

export function EmptyState(props: EmptyStateProps) {
  const { onQuickCreate, onOpenCreateModal, creatingEngine, unavailable } = props;
  const { t } = useI18n();
  const busy = creatingEngine !== null;
  const ref = useRef<HTMLDivElement>(null);
  const leave = useRef(props.onLeaveWithFocus);
  leave.current = props.onLeaveWithFocus;
  // A layout effect's clean-up runs before its element is taken out of the
  // page: a card that has the focus hands it over while it is still there.
  useLayoutEffect(() => {
    const root = ref.current;
    return () => {
      if (root?.contains(document.activeElement)) leave.current?.();
    };
  }, []);
  return (
    <div ref={ref} className="flex h-full flex-col items-center justify-center gap-6 px-8 pb-8">
      <div className="flex flex-col items-center gap-3">
        <ProductIcon size={56} />
        <h2 className="text-lg font-semibold">{t('emptyState.title')}</h2>
      </div>
      <div className="grid w-full max-w-[640px] grid-cols-4 gap-3">
        {CARDS.map((card) => {
          const adding = creatingEngine === card.engine;
          const notAvailable = unavailable?.has(card.engine) ?? false;
          return (
            <button
              key={card.id}
              type="button"
              id={card.id}
              aria-disabled={busy || notAvailable}
              onClick={() => {
                if (!busy && !notAvailable) onQuickCreate(card.engine);
              }}
              className={`flex flex-col items-center gap-2 rounded-xl border border-line bg-panel px-3 py-4 transition-colors ${
                notAvailable
                  ? 'cursor-default opacity-60'
                  : busy
                    ? 'cursor-default opacity-70'
                    : 'hover:border-accent hover:bg-raised'
              }`}
            >
              <EngineMark engine={card.engine} size="lg" />
              <span className="text-sm font-semibold">{engineCatalog[card.engine].label}</span>
              <span className="font-mono text-xs text-muted">
                {t('serviceRow.port', { port: card.port })}
              </span>
              {notAvailable ? (
                <span className="text-center text-xs text-muted">{t('common.notAvailable')}</span>
              ) : (
                <span className="inline-flex items-center gap-1.5 text-xs font-medium text-accent">
                  {adding ? (
                    <>
                      <Spinner size={12} />
                      {t('emptyState.adding')}
                    </>
                  ) : (
                    t('emptyState.add')
                  )}
                </span>
              )}
            </button>
          );
        })}
      </div>
      <div className="flex flex-col items-center gap-2 text-xs text-muted">
        <span>{t('common.or')}</span>
        <button
          type="button"
          id="btn-empty-configure-custom"
          // Marked rather than disabled while a quick add runs: it stays in
          // the Tab order, so Tab from the last card never leaves the page.
          aria-disabled={busy || undefined}
          onClick={() => {
            if (!busy) onOpenCreateModal();
          }}
          className="rounded-md border border-line px-3 py-1.5 text-sm text-fg transition-colors hover:bg-raised aria-disabled:cursor-default aria-disabled:opacity-50 aria-disabled:hover:bg-transparent"
        >
          {t('emptyState.customInstance')}
        </button>
      </div>
    </div>
  );
}
