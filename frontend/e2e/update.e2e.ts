// The About dialog and the self-update from the user's side, in Debian's
// chromium against the scripted bridge. The page clock is frozen so the
// start-up check (1.5 s after load) and the download's records come when the
// test says.
import { resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { ReleaseInfo, UpdateProgress } from '../src/lib/types';
import { fakeCalls, fakeEmit, fakeScript } from './fakeBridge';
import { clickUnderneath, poll, SLOW_MACHINE_TIMEOUT, toastTexts, useFakeApps } from './fakeApp';
import { artifactsDir } from './support';

const apps = useFakeApps();

const STARTUP_CHECK_MS = 1500;
const TOTAL = 70_000_000;

function release(overrides: Partial<ReleaseInfo> = {}): ReleaseInfo {
  return {
    has_update: true,
    mandatory: false,
    current_version: '1.0.0',
    latest_version: '1.4.0',
    release_url: 'https://velmora.dev/releases/1.4.0',
    release_name: 'Velmora 1.4.0',
    release_notes: 'Faster starts.',
    published_at: '2025-05-30T12:00:00Z',
    ...overrides,
  };
}

const downloading = (downloaded: number, percent: number): UpdateProgress => ({
  phase: 'downloading',
  downloaded,
  total: TOTAL,
  percent,
  version: '1.4.0',
});

const about = (page: Page) => page.locator('[data-testid="about-modal"]');
const area = (page: Page) => page.locator('[data-testid="update-area"]');
const phase = (page: Page) =>
  page.locator('[data-testid="update-progress"]').getAttribute('data-phase', { timeout: 2000 });
const aboutButton = (page: Page, text: string) => about(page).locator(`button:text-is("${text}")`);

describe('update', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('goes from available through the download to ready, then installs', async () => {
    const { page } = await apps.open(
      {
        appVersion: '1.0.0',
        release: release(),
        download: {
          stepMs: 250,
          steps: [
            downloading(700_000, 1),
            downloading(35_000_000, 50),
            { phase: 'verifying', downloaded: TOTAL, total: TOTAL, percent: 100, version: '1.4.0' },
            { phase: 'ready', downloaded: TOTAL, total: TOTAL, percent: 100, version: '1.4.0' },
          ],
        },
      },
      { pausedClock: true },
    );
    await page.clock.runFor(STARTUP_CHECK_MS);
    await poll(() => toastTexts(page)).toContain('Velmora v1.4.0 is available');
    const pill = page.locator('#btn-update-pill');
    expect(await pill.textContent()).toBe('Update v1.4.0');
    expect(await pill.getAttribute('title')).toBe('Velmora 1.4.0');

    await pill.click();
    await poll(() => about(page).locator('[data-testid="update-available"]').textContent()).toBe(
      'New version available: v1.4.0',
    );
    expect(await about(page).locator('[data-testid="about-version"]').textContent()).toBe('Version 1.0.0');
    expect(await about(page).locator('[data-testid="release-notes"]').textContent()).toBe('“Faster starts.”');
    // The start-up check's answer is used; no second check.
    expect(await fakeCalls(page, 'CheckForUpdates')).toHaveLength(1);

    await aboutButton(page, 'Download and install').click();
    expect(await fakeCalls(page, 'DownloadUpdate')).toHaveLength(1);
    await page.clock.runFor(250);
    await poll(() => phase(page)).toBe('downloading');
    expect(await area(page).innerText()).toContain('Downloading update…');
    expect(await page.textContent('[data-testid="update-figures"]')).toBe('1% (0.7/66.8 MB)');
    expect(await page.$eval('[data-testid="update-bar"]', (el) => (el as HTMLElement).style.width)).toBe('3%');

    await page.clock.runFor(250);
    await poll(() => page.textContent('[data-testid="update-figures"]')).toBe('50% (33.4/66.8 MB)');
    expect(await page.$eval('[data-testid="update-bar"]', (el) => (el as HTMLElement).style.width)).toBe('50%');
    await page.screenshot({ path: resolve(artifactsDir(), 'dialog-about-downloading.png') });

    await page.clock.runFor(250);
    await poll(() => phase(page)).toBe('verifying');
    expect(await area(page).innerText()).toContain('Verifying checksum…');

    await page.clock.runFor(250);
    await poll(() => phase(page)).toBe('ready');
    expect(await area(page).innerText()).toContain('Update ready to install');

    await aboutButton(page, 'Restart & install').click();
    await poll(() => phase(page)).toBe('installing');
    const installing = about(page).locator('button:text("Stopping databases and restarting…")');
    expect(await installing.isDisabled()).toBe(true);
    expect(await fakeCalls(page, 'InstallUpdate')).toHaveLength(1);
  });

  it('retries a failed check, then offers the download again when it fails midway', async () => {
    const { page } = await apps.open(
      {
        errors: { CheckForUpdates: 'update check: HTTP 503' },
        release: release(),
        download: {
          stepMs: 100,
          steps: [
            downloading(700_000, 1),
            downloading(28_000_000, 40),
            { phase: 'error', downloaded: 0, total: 0, percent: 0, error: 'Download failed: connection reset' },
          ],
        },
      },
      { pausedClock: true },
    );
    await page.click('#btn-about');
    await poll(() => page.textContent('[data-testid="update-error"]')).toBe('update check: HTTP 503');
    await fakeScript(page, { errors: {} });
    await aboutButton(page, 'Retry').click();
    await poll(() => about(page).locator('[data-testid="update-available"]').textContent()).toBe(
      'New version available: v1.4.0',
    );

    await aboutButton(page, 'Download and install').click();
    await page.clock.runFor(200);
    await poll(() => page.textContent('[data-testid="update-figures"]')).toBe('40% (26.7/66.8 MB)');
    await page.clock.runFor(100);
    await about(page).locator('[data-testid="update-actions"]').waitFor();
    // The record's reason is shown above the buttons that try again.
    expect(await about(page).locator('[data-testid="update-actions"] [data-testid="update-error"]').textContent()).toBe(
      'Download failed: connection reset',
    );
    expect(await aboutButton(page, 'Download and install').isEnabled()).toBe(true);
    expect(await aboutButton(page, 'Skip this version').count()).toBe(1);

    // Not mandatory: Escape closes it.
    await page.keyboard.press('Escape');
    await about(page).waitFor({ state: 'detached' });

    // Opened again, the backend's record still tells why.
    await page.click('#btn-about');
    await poll(() => page.textContent('[data-testid="update-error"]')).toBe('Download failed: connection reset');

    // Trying again clears the old reason.
    await fakeScript(page, { download: { stepMs: 100, steps: [downloading(700_000, 1)] } });
    await aboutButton(page, 'Download and install').click();
    expect(await page.locator('[data-testid="update-error"]').count()).toBe(0);
    await page.clock.runFor(100);
    await poll(() => phase(page)).toBe('downloading');
    expect(await fakeCalls(page, 'DownloadUpdate')).toHaveLength(2);
  });

  it('shows a running download at once, and a failed install above the button', async () => {
    const { page } = await apps.open({
      release: release(),
      updateProgress: downloading(7_000_000, 10),
      delays: { InstallUpdate: 150 },
      errors: { InstallUpdate: 'install: the package could not be opened' },
    }, { pausedClock: true });
    await page.click('#btn-about');
    await poll(() => page.textContent('[data-testid="update-figures"]')).toBe('10% (6.7/66.8 MB)');

    await fakeEmit(page, 'update:progress', { phase: 'ready', downloaded: TOTAL, total: TOTAL, percent: 100 });
    await poll(() => phase(page)).toBe('ready');
    await aboutButton(page, 'Restart & install').click();
    await poll(() => phase(page)).toBe('installing');
    await page.clock.runFor(150);
    await poll(() => phase(page)).toBe('ready');
    expect(await about(page).locator('[data-testid="update-error"]').textContent()).toBe(
      'install: the package could not be opened',
    );
    expect(await aboutButton(page, 'Restart & install').isEnabled()).toBe(true);
  });

  it('after Skip this version, a reload shows no toast', async () => {
    const { page } = await apps.open({ release: release() }, { pausedClock: true });
    await page.clock.runFor(STARTUP_CHECK_MS);
    await poll(() => toastTexts(page)).toContain('Velmora v1.4.0 is available');
    await page.click('#btn-update-pill');
    await aboutButton(page, 'Skip this version').click();
    await about(page).waitFor({ state: 'detached' });
    expect(await page.evaluate(() => localStorage.getItem('velmora-skipped-update'))).toBe('1.4.0');

    await page.reload();
    await page.locator('#service-row-pg-1').waitFor();
    await page.clock.runFor(STARTUP_CHECK_MS);
    // The pill still offers the update; only the toast stays silent.
    await page.locator('#btn-update-pill').waitFor();
    expect(await fakeCalls(page, 'CheckForUpdates')).toHaveLength(1);
    expect(await toastTexts(page)).toEqual([]);
  });

});

describe('mandatory update', { timeout: SLOW_MACHINE_TIMEOUT }, () => {
  it('locks the window: only updating, quitting and stopping remain', async () => {
    const { page } = await apps.open(
      { release: release({ mandatory: true, latest_version: '2.0.0', min_version: '1.5.0' }) },
      { pausedClock: true },
    );
    await page.clock.runFor(STARTUP_CHECK_MS);
    // Opens by itself, with the warning and no way to close it.
    await about(page).waitFor();
    expect(await about(page).locator('[data-testid="update-mandatory"]').innerText()).toContain(
      'Critical Update Required (v2.0.0)',
    );
    expect(await about(page).locator('button[aria-label="Close"]').count()).toBe(0);
    expect(await aboutButton(page, 'Skip this version').count()).toBe(0);
    expect(await toastTexts(page)).toEqual([]);
    await page.screenshot({ path: resolve(artifactsDir(), 'dialog-about-mandatory.png') });

    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await page.clock.runFor(100);
    expect(await about(page).isVisible()).toBe(true);

    // Start and Quick Add only bring the dialog back; nothing reaches the backend.
    await clickUnderneath(page, '#btn-toggle-redis-1');
    await clickUnderneath(page, '#btn-add-service-toolbar');
    await clickUnderneath(page, '#btn-quick-add-menu-postgresql');
    await page.clock.runFor(100);
    expect(await about(page).isVisible()).toBe(true);
    const sent = (await fakeCalls(page)).map((c) => c.method);
    // (Which engines are to be had is asked whenever they are offered; that is no quick add.)
    for (const method of ['StartInstance', 'SuggestPort', 'SuggestName', 'CreateInstance']) {
      expect(sent).not.toContain(method);
    }

    // Stop still works.
    await clickUnderneath(page, '#btn-toggle-pg-1');
    await poll(async () => (await fakeCalls(page, 'StopInstance')).map((c) => c.args)).toEqual([['pg-1']]);
    expect(await about(page).isVisible()).toBe(true);

    await aboutButton(page, 'Quit Velmora').click();
    expect(await fakeCalls(page, 'ConfirmAndQuit')).toHaveLength(1);
    expect(await about(page).isVisible()).toBe(true);
  });
});
