// The front end against the real backend: the windowless HTTP shell serves the
// embedded front end and the bridge, Debian's chromium (through the front
// end's playwright-core) drives it, and a real Redis from the local engine
// distribution is quick-added, started, connected to, stopped and deleted.
// First, a quick-add of MySQL, which that distribution does not carry, is
// refused at once: one error toast, no row, nothing stored.
// During the quick add and the start the page's list replies are held back
// until the backend's events have overtaken them, as on a loaded machine.
//
// Usage: node redis_e2e.mjs --shell PATH --frontend DIR --artifacts DIR
// Run by ctest (shell_headless_redis); the engine distribution must be built
// (ctest fixture "enginedist"), and frontend/node_modules installed (npm ci).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const started = Date.now();
const elapsed = () => `${((Date.now() - started) / 1000).toFixed(1)}s`;
const step = (text) => console.log(`[${elapsed()}] ${text}`);

function option(name) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0 || at + 1 >= process.argv.length) throw new Error(`missing --${name}`);
  return path.resolve(process.argv[at + 1]);
}

const shellPath = option('shell');
const frontendDir = option('frontend');
const artifactsDir = option('artifacts');
const chromiumPath = process.env.VELMORA_CHROMIUM ?? '/usr/bin/chromium';

function loadPlaywright() {
  const require = createRequire(path.join(frontendDir, 'package.json'));
  try {
    return require('playwright-core');
  } catch (err) {
    throw new Error(
      `playwright-core is not installed in ${frontendDir}/node_modules: run \`npm ci\` in the ` +
        `front end first (${err.message})`,
    );
  }
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Processes whose executable lies under `dir`, or whose command line names it.
function processesUnder(dir) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    let exe = '';
    let cmdline = '';
    try {
      exe = readlinkSync(`/proc/${name}/exe`);
    } catch {}
    try {
      cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8').replaceAll('\0', ' ');
    } catch {}
    if (exe.startsWith(`${dir}/`) || cmdline.includes(`${dir}/`)) found.push({ pid: Number(name), exe, cmdline });
  }
  return found;
}

function redisPing(port) {
  return new Promise((ok, fail) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    let answer = '';
    socket.setTimeout(5000, () => socket.destroy(new Error(`no answer from 127.0.0.1:${port}`)));
    socket.on('connect', () => socket.write('PING\r\n'));
    socket.on('data', (data) => {
      answer += data.toString('latin1');
      if (answer.includes('\r\n')) {
        socket.end();
        ok(answer.trim());
      }
    });
    socket.on('error', fail);
  });
}

function portRefuses(port) {
  return new Promise((ok) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.on('connect', () => {
      socket.destroy();
      ok(false);
    });
    socket.on('error', () => ok(true));
  });
}

// Starts the shell and resolves with its page address (first stdout line).
function startShell(root, log) {
  const home = path.join(root, 'home');
  mkdirSync(home, { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    VELMORA_TEST_TMP: root,
  };
  delete env.VELMORA_MANIFEST_URL;
  delete env.VELMORA_DATA_DIR;
  const child = spawn(shellPath, ['--enginedist', '--answer=default', '--require-frontend'], {
    env,
    detached: true, // a process group of its own, so nothing outlives the test
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stderr.on('data', (d) => log.push(d.toString()));
  const url = new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error('the shell did not print its address in 60 s')), 60_000);
    child.stdout.on('data', (d) => {
      out += d.toString();
      const line = out.split('\n')[0];
      if (out.includes('\n')) {
        clearTimeout(timer);
        if (/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/.test(line)) ok(line);
        else fail(new Error(`unexpected first line from the shell: ${line}`));
      }
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      fail(new Error(`the shell ended early (code ${code}, signal ${signal})`));
    });
    child.on('error', fail);
  });
  return { child, url };
}

async function stopShell(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((ok) => child.once('exit', ok));
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {}
  const done = await Promise.race([ended.then(() => true), sleep(20_000).then(() => false)]);
  if (!done) {
    console.log('the shell did not end within 20 s of SIGTERM; killing it');
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {}
    await ended;
  }
}

async function waitStatus(page, id, status, timeout) {
  await page.waitForFunction(
    ([rowId, want]) => document.getElementById(`service-row-${rowId}`)?.getAttribute('data-status') === want,
    [id, status],
    { timeout },
  );
}

// Holds back the replies of the page's own ListInstances calls while
// window.__holdLists is set: each call reaches the backend at once, and its
// reply is handed to the page only by releaseLists. The bridge object is
// frozen, so the hold sits on the page's transport (fetch). The test's own
// look-ups go through window.__listNow, which is never held.
async function holdListReplies(page) {
  await page.evaluate(() => {
    const realFetch = window.fetch.bind(window);
    let bypass = false;
    window.__held = [];
    window.__holdLists = true;
    window.fetch = (input, init) => {
      const url = typeof input === 'string' ? input : input.url;
      let method = '';
      try {
        method = url.endsWith('/__velmora/call') ? JSON.parse(String(init?.body)).method : '';
      } catch {}
      const reply = realFetch(input, init);
      if (method !== 'ListInstances' || !window.__holdLists || bypass) return reply;
      return new Promise((ok, fail) => window.__held.push(() => reply.then(ok, fail)));
    };
    window.__listNow = () => {
      bypass = true;
      try {
        return window.velmora.App.ListInstances();
      } finally {
        bypass = false;
      }
    };
    window.__seenEvents = [];
    for (const name of ['instance:status', 'download:complete']) {
      window.velmora.events.on(name, (...args) => window.__seenEvents.push([name, ...args].join(' ')));
    }
  });
}

const heldCount = (page) => page.evaluate(() => window.__held.length);

async function waitEvent(page, text, timeout) {
  await page.waitForFunction((want) => window.__seenEvents.includes(want), text, { timeout });
}

// Hands over every held reply, newest first, so that the older ones arrive last.
async function releaseLists(page) {
  await page.evaluate(() => {
    const held = window.__held.splice(0);
    for (const release of held.reverse()) release();
  });
}

async function run(root, log) {
  const { chromium } = loadPlaywright();
  assert(existsSync(chromiumPath), `chromium is not installed at ${chromiumPath}`);

  const { child, url: urlPromise } = startShell(root, log);
  let browser;
  try {
    const url = await urlPromise;
    const origin = new URL(url).origin;
    step(`shell listening on ${origin}`);

    // The gate, seen from outside: no token, a wrong token, a call without the header.
    const wrong = '0'.repeat(32);
    assert((await fetch(`${origin}/`)).status === 403, 'the page was served without the token');
    assert((await fetch(`${origin}/?token=${wrong}`)).status === 403, 'the page was served with a wrong token');
    const call = await fetch(`${origin}/__velmora/call`, {
      method: 'POST',
      body: JSON.stringify({ id: 1, method: 'ListInstances', args: [] }),
    });
    assert(call.status === 403, 'a bridge call went through without the token');

    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      chromiumSandbox: false,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    const context = await browser.newContext({ viewport: { width: 850, height: 660 }, colorScheme: 'dark' });
    // Only the shell may be reached.
    await context.route((u) => u.origin !== origin, (route) => route.abort());
    const page = await context.newPage();
    page.setDefaultTimeout(15_000);
    const problems = [];
    page.on('pageerror', (err) => problems.push(String(err)));
    page.on('console', (msg) => {
      log.push(`page ${msg.type()}: ${msg.text()}\n`);
      if (msg.type() === 'error' && /Content.Security.Policy|Refused to/i.test(msg.text())) problems.push(msg.text());
    });

    await page.goto(url);
    await page.locator('#btn-quick-add-redis').waitFor();
    await page.waitForFunction(() => window.__velmoraEventsOpen === true);
    assert((await page.evaluate(() => window.velmora.App.ListInstances())) === null, 'a fresh store listed instances');
    step('page loaded on the real backend, event stream open');

    // Every status a row shows, in order, per row.
    await page.evaluate(() => {
      const seen = {};
      window.__statuses = seen;
      const observe = () => {
        for (const row of document.querySelectorAll('[id^="service-row-"]')) {
          const id = row.id.replace('service-row-', '');
          const list = (seen[id] ??= []);
          const status = row.getAttribute('data-status');
          if (status && list[list.length - 1] !== status) list.push(status);
        }
      };
      new MutationObserver(observe).observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ['data-status'],
      });
    });

    // Every toast, recorded as it appears (each leaves after a few seconds).
    await page.evaluate(() => {
      const toasts = [];
      window.__toasts = toasts;
      const seen = new WeakSet();
      const observe = () => {
        for (const el of document.querySelectorAll('[data-toast-type]')) {
          if (seen.has(el)) continue;
          seen.add(el);
          toasts.push({ type: el.getAttribute('data-toast-type'), text: el.textContent.trim() });
        }
      };
      new MutationObserver(observe).observe(document.body, { subtree: true, childList: true });
      observe();
    });

    // This machine's engine distribution has no MySQL: its card says so
    // before any click, a click does nothing, and a create that comes
    // anyway is refused by the backend with its reason.
    const mysqlCard = page.locator('#btn-quick-add-mysql[aria-disabled="true"]');
    await mysqlCard.waitFor();
    assert((await mysqlCard.textContent()).includes('Not available on this system'), 'the MySQL card gives no reason');
    await mysqlCard.click({ force: true });
    const refused = await page.evaluate(() =>
      window.velmora.App.CreateInstance({ name: '', engine: 'mysql', version: 'latest', port: 0 }).then(
        () => 'created',
        (e) => e.message,
      ),
    );
    assert(refused === 'no version of MySQL is available', `a MySQL create that came anyway: ${refused}`);
    assert((await page.locator('[id^="service-row-"]').count()) === 0, 'a row appeared for MySQL');
    assert((await page.evaluate(() => window.velmora.App.ListInstances())) === null, 'the refused MySQL was stored');
    assert(!(await page.evaluate(() => window.__toasts.some((t) => t.type === 'error'))), 'a toast for a card that is not offered');
    step('MySQL shown as not available, its create refused');

    await holdListReplies(page);
    await page.click('#btn-quick-add-redis');
    // The set-up ends (its last events seen by the page) while the list asked
    // for after the create is still out.
    await page.waitForFunction(() => window.__seenEvents.some((e) => e.startsWith('download:complete redis ')), null, {
      timeout: 90_000,
    });
    const created = await page.evaluate(() => window.__listNow());
    assert(created?.length === 1, `backend list after the quick add: ${JSON.stringify(created)}`);
    const id = created[0].id;
    await waitEvent(page, `instance:status ${id} stopped`, 5_000);
    assert((await heldCount(page)) >= 1, 'no list reply was held during the quick add');
    step(`quick-added instance ${id}, set up in the backend; releasing ${await heldCount(page)} held list replies`);
    await releaseLists(page);
    await page.waitForFunction(() => document.querySelector('#btn-add-service-toolbar')?.disabled === false);
    const shown = await page.getAttribute(`#service-row-${id}`, 'data-status');
    assert(shown === 'stopped', `after the quick add the row reads ${shown}, the backend "stopped"`);
    step('engine downloaded and instance set up (stopped)');

    // A refresh is out when Start is pressed; its reply comes after the start's events.
    await page.click('#btn-refresh');
    await page.waitForFunction(() => window.__held.length === 1);
    await page.click(`#btn-toggle-${id}`);
    await waitEvent(page, `instance:status ${id} running`, 30_000);
    await page.waitForFunction(() => window.__held.length === 2, null, { timeout: 30_000 });
    await page.evaluate(() => window.__held.shift()());
    await page.waitForFunction(() => !document.querySelector('#btn-refresh')?.disabled);
    const afterRefresh = await page.getAttribute(`#service-row-${id}`, 'data-status');
    assert(afterRefresh === 'running', `a refresh asked for before Start made the row read ${afterRefresh}`);
    await page.evaluate(() => {
      window.__holdLists = false;
    });
    await releaseLists(page);
    await waitStatus(page, id, 'running', 30_000);
    step('running');

    const instance = (await page.evaluate(() => window.velmora.App.ListInstances())).find((i) => i.id === id);
    assert(instance && instance.engine === 'redis' && instance.status === 'running', `backend record: ${JSON.stringify(instance)}`);

    await page.click(`#btn-connect-${id}`);
    const uriBox = page.locator('[data-testid="connection-uri"]');
    await page.waitForFunction(
      () => /^redis:\/\/127\.0\.0\.1:\d+/.test(document.querySelector('[data-testid="connection-uri"]')?.textContent ?? ''),
    );
    const uri = (await uriBox.textContent()).trim();
    const match = /^redis:\/\/127\.0\.0\.1:(\d+)(\/.*)?$/.exec(uri);
    assert(match, `connection URI: ${uri}`);
    const port = Number(match[1]);
    assert(port === instance.port, `the URI's port ${port} is not the instance's ${instance.port}`);
    step(`connection URI ${uri}`);

    mkdirSync(artifactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artifactsDir, 'shell-headless-redis.png') });

    const pong = await redisPing(port);
    assert(pong === '+PONG', `PING answered ${JSON.stringify(pong)}`);
    step('PING answered +PONG');

    await page.locator('[data-testid="connection-modal"] button', { hasText: 'Done' }).click();
    await page.locator('[data-testid="connection-modal"]').waitFor({ state: 'detached' });

    await page.click(`#btn-toggle-${id}`);
    await waitStatus(page, id, 'stopped', 30_000);
    for (let i = 0; i < 50 && !(await portRefuses(port)); i++) await sleep(100);
    assert(await portRefuses(port), `port ${port} still answers after stopping`);
    step('stopped, port closed');

    await page.click(`#service-row-${id} button[aria-label="Delete instance"]`);
    await page.click('#btn-confirm-delete-instance');
    await page.locator(`#service-row-${id}`).waitFor({ state: 'detached' });
    await page.locator('#btn-quick-add-redis').waitFor();
    const left = await page.evaluate(() => window.velmora.App.ListInstances());
    assert(left === null || (Array.isArray(left) && left.length === 0), `instances left: ${JSON.stringify(left)}`);
    assert(!existsSync(instance.data_dir), `the data folder ${instance.data_dir} is still there`);
    step('deleted');

    const statuses = await page.evaluate((rowId) => window.__statuses[rowId] ?? [], id);
    const order = ['stopped', 'running', 'stopped'];
    let at = 0;
    for (const s of statuses) if (s === order[at]) at++;
    assert(at === order.length, `statuses shown: ${statuses.join(' > ')}`);
    // Nothing went back: no set-up after "stopped", no "stopped" between Start and "running".
    assert(
      /^stopped( starting)? running( stopping)? stopped$/.test(statuses.join(' ')),
      `statuses shown: ${statuses.join(' > ')}`,
    );
    step(`statuses shown: ${statuses.join(' > ')}`);

    // No message for MySQL, which was never offered, and no success for it.
    const toasts = await page.evaluate(() => window.__toasts);
    const mysql = toasts.filter((t) => /mysql/i.test(t.text));
    assert(mysql.length === 0, `MySQL toasts: ${JSON.stringify(mysql)}`);
    assert(!toasts.some((t) => t.text === 'Instance created'), `toasts: ${JSON.stringify(toasts)}`);
    step(`toasts shown: ${toasts.map((t) => `${t.type}: ${t.text}`).join(' | ')}`);

    const redis = processesUnder(root).filter((p) => /redis/.test(p.exe) || /redis-server/.test(p.cmdline));
    assert(redis.length === 0, `redis processes left: ${JSON.stringify(redis)}`);
    assert(problems.length === 0, `page problems: ${problems.join('; ')}`);
  } finally {
    await browser?.close();
    await stopShell(child);
  }
}

const base = process.env.VELMORA_TEST_TMP || os.tmpdir();
mkdirSync(base, { recursive: true });
const root = mkdtempSync(path.join(base, 'headless-redis-'));
const log = [];
let failed = false;
try {
  await run(root, log);
  step('passed');
} catch (err) {
  failed = true;
  console.error(`FAILED: ${err.stack ?? err}`);
} finally {
  // The last line of defence: nothing this test started may outlive it.
  const leftovers = processesUnder(root);
  if (leftovers.length > 0 && !failed) {
    failed = true;
    console.error('FAILED: processes outlived the shell');
  }
  for (const p of leftovers) {
    console.error(`killing leftover process ${p.pid} (${p.cmdline.trim()})`);
    try {
      process.kill(p.pid, 'SIGKILL');
    } catch {}
  }
  try {
    mkdirSync(artifactsDir, { recursive: true });
    writeFileSync(path.join(artifactsDir, 'shell-headless-redis.log'), log.join(''));
  } catch {}
  if (failed) console.error(`--- shell and page log ---\n${log.join('')}`);
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
