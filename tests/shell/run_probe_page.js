// Run inside the real application's page by the run probe, as the body of an
// async function: quick-adds PostgreSQL and MariaDB (from the empty list's
// cards, or from the "Add Instance" menu once the list has rows), waits for each row to read stopped, starts it with the row's button
// and waits for running, as a user would. Every status a row shows is noted.
// Then both are stopped and the application quits. The result is a JSON text.
const v = window.velmora;
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const r = { engines: {}, toasts: [] };

const waitFor = async (what, test, ms) => {
  const end = Date.now() + ms;
  for (;;) {
    const got = await test();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
};

// The statuses every row has shown, in order, and the toasts.
const seen = {};
const observe = () => {
  for (const row of document.querySelectorAll('[id^="service-row-"]')) {
    const id = row.id.slice('service-row-'.length);
    const status = row.getAttribute('data-status');
    const list = (seen[id] = seen[id] || []);
    if (list[list.length - 1] !== status) list.push(status);
  }
  for (const toast of document.querySelectorAll('[role="status"], [role="alert"]')) {
    const text = toast.textContent.trim();
    if (text && !r.toasts.includes(text)) r.toasts.push(text);
  }
};
new MutationObserver(observe).observe(document.body, {
  subtree: true,
  childList: true,
  attributes: true,
  characterData: true,
});

// The empty list's cards, by engine.
const CARDS = { postgresql: 'btn-quick-add-postgres', mariadb: 'btn-quick-add-mariadb' };
const quickAdd = async (engine) => {
  const card = document.getElementById(CARDS[engine]);
  if (card) {
    card.click();
    return;
  }
  document.getElementById('btn-add-service-toolbar').click();
  (await waitFor('the quick add', () => document.getElementById(`btn-quick-add-menu-${engine}`), 10000)).click();
};

const rowStatus = (id) => document.getElementById(`service-row-${id}`)?.getAttribute('data-status');

try {
  await waitFor(
    'the page',
    () => document.getElementById('btn-add-service-toolbar') || document.getElementById(CARDS.postgresql),
    30000,
  );
  for (const engine of ['postgresql', 'mariadb']) {
    const e = (r.engines[engine] = {});
    const before = new Set(((await v.App.ListInstances()) || []).map((i) => i.id));
    await quickAdd(engine);
    const inst = await waitFor(
      `the new ${engine} instance`,
      async () => ((await v.App.ListInstances()) || []).find((i) => i.engine === engine && !before.has(i.id)),
      30000,
    );
    e.id = inst.id;
    try {
      await waitFor(`${engine} to read stopped`, () => ['stopped', 'error'].includes(rowStatus(inst.id)), 120000);
      if (rowStatus(inst.id) === 'stopped') {
        (await waitFor('the start button', () => document.getElementById(`btn-toggle-${inst.id}`), 5000)).click();
        await waitFor(`${engine} to read running`, () => ['running', 'error'].includes(rowStatus(inst.id)), 60000);
      }
    } catch (err) {
      e.failure = String(err.message || err);
    }
    observe();
    e.statuses = [...(seen[inst.id] || [])];
    e.final = rowStatus(inst.id);
    if (e.final !== 'running') e.logs = await v.App.GetLogs(inst.id, 40).catch((err) => String(err));
  }
} catch (err) {
  r.failure = String(err.message || err);
  r.page = `${location.href}: ${document.body.innerText.slice(0, 400)}`;
}
await v.App.StopAll().catch((err) => {
  r.stopAll = String(err.message || err);
});
// Quits once this result has been printed.
setTimeout(() => v.App.Quit(), 500);
return JSON.stringify(r);
