// Run inside the page by the window driver, as the body of an async function.
// Collects what the page sees of the bridge; the checking script compares.
const r = {};
const v = window.velmora;
r.origin = location.origin;
r.hasBridge = typeof v === 'object' && v !== null;
r.methods = Object.keys(v.App).sort();
r.version = await v.App.GetAppVersion();
r.echo = await v.App.TestEcho({ list: [1, 'ü ✓', null, 2.5], nested: { ok: true }, quote: '"</script>' });

const settle = async (p) => {
  try {
    return { resolved: await p };
  } catch (e) {
    return { rejected: e instanceof Error ? e.message : `not an Error: ${String(e)}` };
  }
};
r.failure = await settle(v.App.TestFail());
r.tooMany = await settle(v.App.GetAppVersion(1));
r.tooFew = await settle(v.App.TestSleep(5));
r.wrongType = await settle(v.App.TestSleep('5', 'x'));
r.forged = await settle(
  window.webkit.messageHandlers.velmora.postMessage({
    token: 'not-the-token',
    message: '{"id":1,"method":"GetAppVersion","args":[]}',
  }),
);

// A message nested 100,000 levels deep, followed by another key, as any
// script in the page could post it: the bridge's JSON.stringify is swapped,
// for one call, for one that returns the raw text.
const deep = '['.repeat(100000) + ']'.repeat(100000);
const postRaw = (make) => {
  const real = JSON.stringify;
  JSON.stringify = (value) => {
    JSON.stringify = real;
    return make(value);
  };
  return settle(v.App.GetAppVersion());
};
r.deepArgs = await postRaw(({ id }) => `{"id":${id},"args":${deep},"method":"GetAppVersion"}`);
r.deepId = await postRaw(() => `{"id":${deep},"method":"GetAppVersion"}`);
r.afterDeep = await v.App.GetAppVersion();

// Calls run on threads of their own: two calls that wait for each other meet.
r.concurrent = await Promise.all([v.App.TestMeet(), v.App.TestMeet()]);
r.many = await Promise.all([...Array(25).keys()].map((i) => v.App.TestEcho(i)));

const ticks = [];
v.events.on('test:tick', (i, tag) => ticks.push([i, tag]));
const second = [];
v.events.on('test:tick', (i) => second.push(i));
r.emitted = await v.App.TestEmit(200);
await new Promise((res) => setTimeout(res, 200));
r.ticksCount = ticks.length;
r.ticksInOrder = ticks.every(([i, tag], at) => i === at + 1 && tag === 'tick');
r.secondListenerCount = second.length;
v.events.off('test:tick');
await v.App.TestEmit(5);
await new Promise((res) => setTimeout(res, 200));
r.ticksAfterOff = ticks.length;

r.askDefault = await v.App.TestAsk('default');
r.askEscape = await v.App.TestAsk('escape');

r.openSafe = await v.App.TestOpen('https://127.0.0.1:9/velmora-test-page');
r.openUnsafe = await v.App.TestOpen('javascript:alert(1)');

// Leaving our origin is refused; the page stays where it is.
const before = location.href;
location.href = 'http://127.0.0.1:9/elsewhere';
await new Promise((res) => setTimeout(res, 500));
r.navigation = location.href === before ? 'stayed' : location.href;
r.bridgeAfterNavigation = await v.App.GetAppVersion();
return JSON.stringify(r);
