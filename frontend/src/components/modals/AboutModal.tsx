import { CircleCheck, ExternalLink, TriangleAlert } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { api, events } from '../../lib/api';
import { errorMessage, messageOr } from '../../lib/errors';
import { MAKER_SITE, PRODUCT_SITE } from '../../lib/site';
import { STORAGE_KEYS, writeStored } from '../../lib/storage';
import type { ReleaseInfo, UpdateProgress } from '../../lib/types';
import { ProductIcon } from '../ProductIcon';
import { Spinner } from '../Spinner';
import { BUTTON_PRIMARY, BUTTON_SECONDARY, CloseButton, Modal } from './Modal';
import { downloadBarWidth, downloadFigures, IDLE_PROGRESS } from './updateView';

export interface AboutModalProps {
  isOpen: boolean;
  /** Ignored by AppRoot while the mandatory-update lock is on. */
  onClose: () => void;
  /** The release information found by the start-up check, if any. */
  initialReleaseInfo: ReleaseInfo | null;
}

export type CheckState = 'idle' | 'checking' | 'available' | 'latest' | 'error';

// Shown only when a failure carries no text of its own.
const DOWNLOAD_FAILED = 'Download failed';
const INSTALL_FAILED = 'Install failed';

export function AboutModal({ isOpen, onClose, initialReleaseInfo }: AboutModalProps) {
  const { t } = useI18n();
  const [check, setCheck] = useState<CheckState>('idle');
  const [release, setRelease] = useState<ReleaseInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [appVersion, setAppVersion] = useState('');
  const [progress, setProgress] = useState<UpdateProgress>(IDLE_PROGRESS);

  const tRef = useRef(t);
  tRef.current = t;
  // Bumped on every opening and closing: answers for an earlier opening are dropped.
  const generation = useRef(0);
  const checking = useRef(false);

  // Closing forgets the check, so the next opening starts afresh.
  const [wasOpen, setWasOpen] = useState(isOpen);
  if (wasOpen !== isOpen) {
    setWasOpen(isOpen);
    if (!isOpen) {
      setCheck('idle');
      setRelease(null);
      setError(null);
      setProgress(IDLE_PROGRESS);
    }
  }

  // A record is taken whole: a failed download's record carries the reason.
  const takeProgress = useCallback((record: UpdateProgress) => {
    setProgress(record);
    if (record.phase === 'error' && record.error) setError(record.error);
  }, []);

  const readProgress = useCallback(async (gen: number) => {
    try {
      const current = await api.getUpdateProgress();
      if (gen === generation.current && current && current.phase !== 'idle') takeProgress(current);
    } catch {
      // The dialog works without it; the next event brings the state.
    }
  }, [takeProgress]);

  useEffect(() => {
    if (!isOpen) return;
    const gen = ++generation.current;
    const live = () => gen === generation.current;

    const unsubscribe = events.onUpdateProgress((record) => {
      if (!live() || !record) return;
      takeProgress(record);
    });
    api
      .getAppVersion()
      .then((version) => live() && version && setAppVersion(version))
      .catch(() => {});
    void readProgress(gen);

    if (initialReleaseInfo) {
      setRelease(initialReleaseInfo);
      setCheck(initialReleaseInfo.has_update ? 'available' : 'latest');
      void readProgress(gen);
    } else {
      checking.current = true;
      setCheck('checking');
      api
        .checkForUpdates()
        .then((info) => {
          if (!live()) return;
          setRelease(info);
          setCheck(info?.has_update ? 'available' : 'latest');
          void readProgress(gen);
        })
        .catch((err) => {
          if (!live()) return;
          setError(messageOr(err, tRef.current('modals.about.checkFailed')));
          setCheck('error');
        })
        .finally(() => {
          if (live()) checking.current = false;
        });
    }

    return () => {
      generation.current++;
      checking.current = false;
      unsubscribe();
    };
  }, [isOpen, initialReleaseInfo, readProgress, takeProgress]);

  if (!isOpen) return null;

  const runCheck = async () => {
    if (checking.current) return;
    checking.current = true;
    const gen = generation.current;
    setCheck('checking');
    setError(null);
    try {
      const info = await api.checkForUpdates();
      if (gen !== generation.current) return;
      setRelease(info);
      if (info?.has_update) {
        setCheck('available');
        const current = await api.getUpdateProgress().catch(() => null);
        if (gen !== generation.current) return;
        takeProgress(current && current.phase !== 'idle' ? current : IDLE_PROGRESS);
      } else {
        setCheck('latest');
        setProgress(IDLE_PROGRESS);
      }
    } catch (err) {
      if (gen !== generation.current) return;
      setError(messageOr(err, t('modals.about.checkFailed')));
      setCheck('error');
    } finally {
      if (gen === generation.current) checking.current = false;
    }
  };

  const download = async () => {
    setError(null);
    try {
      await api.downloadUpdate();
    } catch (err) {
      setError(messageOr(err, DOWNLOAD_FAILED));
    }
  };

  const install = async () => {
    setError(null);
    setProgress((p) => ({ ...p, phase: 'installing' }));
    try {
      await api.installUpdate();
    } catch (err) {
      setError(messageOr(err, INSTALL_FAILED));
      setProgress((p) => ({ ...p, phase: 'ready' }));
    }
  };

  const open = (url: string) =>
    void api.openURL(url).catch((err) => setError(errorMessage(err)));
  const viewRelease = () => {
    if (release?.release_url) open(release.release_url);
  };
  const skip = () => {
    if (release?.latest_version) writeStored(STORAGE_KEYS.skippedUpdate, release.latest_version);
    onClose();
  };
  const quit = () => void api.confirmAndQuit().catch((err) => console.error('Quit failed:', err));

  // Until the opening's own copy is taken, the start-up check's answer decides.
  const mandatory = !!(release ?? initialReleaseInfo)?.mandatory;

  let area: ReactNode;
  if (check === 'available' && release) {
    area = (
      <div className="flex flex-col gap-3">
        {mandatory ? (
          <div
            data-testid="update-mandatory"
            className="flex gap-2.5 rounded-lg border border-bad/40 bg-bad/10 px-3 py-2.5 text-left"
          >
            <TriangleAlert size={16} className="mt-0.5 shrink-0 text-bad" aria-hidden="true" />
            <div>
              <p className="text-sm font-semibold text-bad">
                {t('modals.about.mandatoryTitle')}
                {` (v${release.latest_version})`}
              </p>
              <p className="mt-0.5 text-xs text-fg">{t('modals.about.mandatoryDescription')}</p>
            </div>
          </div>
        ) : (
          <p data-testid="update-available" className="text-sm font-medium text-accent">
            {t('modals.about.updateAvailable', { version: release.latest_version })}
          </p>
        )}
        {release.release_notes && (
          <p
            data-testid="release-notes"
            className="selectable max-h-24 overflow-y-auto whitespace-pre-wrap break-words text-xs italic text-muted"
          >
            {`“${release.release_notes}”`}
          </p>
        )}
        <UpdateSteps
          progress={progress}
          error={error}
          mandatory={mandatory}
          onDownload={() => void download()}
          onInstall={() => void install()}
          onViewRelease={viewRelease}
          onSkip={skip}
          onQuit={quit}
        />
      </div>
    );
  } else if (check === 'latest') {
    area = (
      <p data-testid="update-latest" className="inline-flex items-center justify-center gap-1.5 text-sm text-ok">
        <CircleCheck size={15} aria-hidden="true" />
        {t('modals.about.latestVersion')}
      </p>
    );
  } else if (check === 'error' || progress.phase === 'error') {
    area = (
      <div className="flex flex-col items-center gap-3">
        <p data-testid="update-error" className="selectable break-words text-sm text-bad">
          {error || t('modals.about.checkFailed')}
        </p>
        <div className="flex justify-center gap-2">
          <button type="button" onClick={() => void runCheck()} className={BUTTON_SECONDARY}>
            {t('modals.about.retry')}
          </button>
          {release?.release_url && (
            <button type="button" onClick={viewRelease} className={BUTTON_SECONDARY}>
              <ExternalLink size={13} />
              {t('modals.about.viewRelease')}
            </button>
          )}
        </div>
      </div>
    );
  } else {
    area = (
      <button
        type="button"
        // Keeps the focus while it checks (a disabled button would drop it
        // onto the page); a press meanwhile is ignored by the check itself.
        aria-disabled={check === 'checking' || undefined}
        onClick={() => void runCheck()}
        className={`${BUTTON_SECONDARY} ${check === 'checking' ? 'cursor-default opacity-60' : ''}`}
      >
        {check === 'checking' && <Spinner size={13} />}
        {check === 'checking' ? t('modals.about.checkingUpdates') : t('modals.about.checkUpdates')}
      </button>
    );
  }

  return (
    <Modal onDismiss={mandatory ? null : onClose} testId="about-modal" width="max-w-md" layer="top">
      {(titleId) => (
        <div className="relative flex flex-col items-center gap-4 overflow-y-auto px-6 pb-4 pt-7 text-center">
          {!mandatory && (
            <div className="absolute right-3 top-3">
              <CloseButton label={t('modals.about.close')} onClick={onClose} />
            </div>
          )}
          <ProductIcon size={64} />
          <div className="flex flex-col items-center gap-1">
            <h2 id={titleId} className="text-lg font-semibold tracking-tight">
              {t('modals.about.title')}
            </h2>
            {appVersion && (
              <p data-testid="about-version" className="font-mono text-xs text-muted">
                {t('modals.about.version', { version: appVersion })}
              </p>
            )}
            <button
              type="button"
              onClick={() => open(PRODUCT_SITE)}
              className="inline-flex items-center gap-1 text-xs text-accent hover:underline"
            >
              {t('modals.about.website')}
              <ExternalLink size={11} />
            </button>
            <p className="mt-1 text-sm text-muted">{t('modals.about.description')}</p>
          </div>
          <div data-testid="update-area" data-check={check} className="w-full">
            {area}
          </div>
          <p className="border-t border-line pt-3 text-[11px] text-muted">
            {t('modals.about.developedBy')}{' '}
            <button type="button" onClick={() => open(MAKER_SITE)} className="text-accent hover:underline">
              {t('modals.about.company')}
            </button>
          </p>
        </div>
      )}
    </Modal>
  );
}

interface UpdateStepsProps {
  progress: UpdateProgress;
  error: string | null;
  mandatory: boolean;
  onDownload: () => void;
  onInstall: () => void;
  onViewRelease: () => void;
  onSkip: () => void;
  onQuit: () => void;
}

function UpdateSteps(props: UpdateStepsProps) {
  const { t } = useI18n();
  const { progress, error } = props;

  switch (progress.phase) {
    case 'downloading':
      return (
        <div data-testid="update-progress" data-phase="downloading" className="flex flex-col gap-1.5">
          <div className="flex items-center justify-between text-xs">
            <span className="inline-flex items-center gap-1.5 text-fg">
              <Spinner size={12} />
              {t('modals.about.downloadingUpdate')}
            </span>
            <span data-testid="update-figures" className="font-mono text-muted">
              {downloadFigures(progress)}
            </span>
          </div>
          <div className="h-1.5 overflow-hidden rounded-full bg-raised">
            <div
              data-testid="update-bar"
              className="h-full rounded-full bg-accent transition-[width]"
              style={{ width: `${downloadBarWidth(progress.percent)}%` }}
            />
          </div>
        </div>
      );
    case 'verifying':
      return (
        <p
          data-testid="update-progress"
          data-phase="verifying"
          className="inline-flex items-center justify-center gap-1.5 text-xs text-fg"
        >
          <Spinner size={12} />
          {t('modals.about.verifyingUpdate')}
        </p>
      );
    case 'ready':
      return (
        <div data-testid="update-progress" data-phase="ready" className="flex flex-col items-center gap-2">
          <p className="inline-flex items-center gap-1.5 text-sm text-ok">
            <CircleCheck size={15} aria-hidden="true" />
            {t('modals.about.readyToInstall')}
          </p>
          {error && (
            <p data-testid="update-error" className="selectable break-words text-xs text-bad">
              {error}
            </p>
          )}
          <button type="button" onClick={props.onInstall} className={BUTTON_PRIMARY}>
            {t('modals.about.restartAndInstall')}
          </button>
        </div>
      );
    case 'installing':
      return (
        <div data-testid="update-progress" data-phase="installing" className="flex justify-center">
          <button type="button" disabled className={BUTTON_PRIMARY}>
            <Spinner size={13} />
            {t('modals.about.installingUpdate')}
          </button>
        </div>
      );
    default:
      // After a failed download these same buttons are the way to try again.
      return (
        <div data-testid="update-actions" className="flex flex-col items-center gap-2">
          {error && (
            <p data-testid="update-error" className="selectable break-words text-xs text-bad">
              {error}
            </p>
          )}
          <div className="flex justify-center gap-2">
            <button type="button" onClick={props.onDownload} className={BUTTON_PRIMARY}>
              {t('modals.about.downloadAndInstall')}
            </button>
            <button type="button" onClick={props.onViewRelease} className={BUTTON_SECONDARY}>
              <ExternalLink size={13} />
              {t('modals.about.viewRelease')}
            </button>
          </div>
          {props.mandatory ? (
            <button type="button" onClick={props.onQuit} className="text-xs text-bad hover:underline">
              {t('modals.about.mandatoryQuit')}
            </button>
          ) : (
            <button type="button" onClick={props.onSkip} className="text-xs text-muted hover:text-fg hover:underline">
              {t('modals.about.skipVersion')}
            </button>
          )}
        </div>
      );
  }
}
