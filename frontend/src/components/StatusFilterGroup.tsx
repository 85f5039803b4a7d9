import { useI18n } from '../i18n/I18nProvider';

export type StatusFilter = 'all' | 'running' | 'stopped';

/** "running" also shows instances on their way up, "stopped" those on their way down. */
export function matchesFilter(filter: StatusFilter, status: string): boolean {
  if (filter === 'running') return status === 'running' || status === 'starting';
  if (filter === 'stopped') return status === 'stopped' || status === 'stopping';
  return true;
}

export function StatusFilterGroup(props: {
  filter: StatusFilter;
  counts: { running: number; stopped: number };
  onChange: (filter: StatusFilter) => void;
}) {
  const { t } = useI18n();
  const options: { value: StatusFilter; id: string; text: string }[] = [
    { value: 'all', id: 'filter-status-all', text: t('statusFilter.allStatus') },
    {
      value: 'running',
      id: 'filter-status-running',
      text: t('statusFilter.running', { count: props.counts.running }),
    },
    {
      value: 'stopped',
      id: 'filter-status-stopped',
      text: t('statusFilter.stopped', { count: props.counts.stopped }),
    },
  ];
  return (
    <div
      role="group"
      aria-label={t('statusFilter.groupLabel')}
      data-testid="status-filter-group"
      id="status-filter-group"
      className="inline-flex rounded-lg border border-line bg-panel p-0.5"
    >
      {options.map((option) => {
        const active = props.filter === option.value;
        return (
          <button
            key={option.value}
            type="button"
            id={option.id}
            aria-pressed={active}
            onClick={() => props.onChange(option.value)}
            className={`rounded-md px-3 py-1 text-xs font-medium transition-colors ${
              active ? 'bg-raised text-fg shadow-sm' : 'text-muted hover:text-fg'
            }`}
          >
            {option.text}
          </button>
        );
      })}
    </div>
  );
}
