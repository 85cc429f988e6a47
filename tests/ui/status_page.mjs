// Drives the status page in headless Chromium against a bridge that the
// calling test serves on 127.0.0.1:8765, with the page itself served from the
// allowlisted origin http://127.0.0.1:4173. The page's timers run on
// Playwright's fake clock, so every refresh is stepped by the script.
//
//   node status_page.mjs SCENARIO
//
// The test's page server also answers a few control requests:
//   POST /control/log          logs the body as one line of the helper's log
//   POST /control/repair       replaces the pairing token (the page's goes stale)
//   POST /control/bridge-up    starts the bridge when it is not yet serving
//   POST /control/lan-on       switches LAN mode on
//   GET  /control/debug-active {"active": bool}: is detailed logging on
import { chromium } from 'playwright-core';
import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import assert from 'node:assert/strict';

const PAGE = 'http://127.0.0.1:4173';
const BRIDGE = 'http://127.0.0.1:8765';
const APP = 'https://quillamore.app';

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch { /* not here */ }
    }
  }
  throw new Error('chromium not found on PATH (set CHROMIUM to its path)');
}

async function until(what, check, ms = 8000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) { last = e; }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function control(path, body) {
  const r = await fetch(PAGE + path, body === undefined ? {} : { method: 'POST', body });
  assert.ok(r.ok, `control ${path}: ${r.status}`);
  return r.headers.get('content-type')?.includes('json') ? r.json() : null;
}

const text = (page, sel) => page.textContent(sel);
const lit = (page, id) => page.$eval('#' + id, (e) => e.classList.contains('on'));
const dotColour = (page, id) => page.$eval('#' + id, (e) => getComputedStyle(e).backgroundColor);
const GREEN = 'rgb(74, 222, 128)';
const GREY = 'rgb(107, 114, 128)';

// The version line, the two bridge dots and the pane's note for one state of the bridge.
async function expectBridgeState(page, words, { lit: on, note }) {
  await until(`"${words}"`, async () => (await text(page, '.version')) === 'v0.2.20 · ' + words);
  for (const id of ['dot-main', 'dot-lovense']) {
    assert.equal(await lit(page, id), on, id);
    assert.equal(await dotColour(page, id), on ? GREEN : GREY, id);
  }
  if (note !== undefined) assert.equal(await text(page, '#log-pane'), note);
}

// A picture of the page for a person to look at, when the run asks for one.
async function picture(page, name) {
  if (process.env.QH_SCREENSHOT_DIR) await page.screenshot({ path: `${process.env.QH_SCREENSHOT_DIR}/${name}.png` });
}
const paneLines = (page) => page.$$eval('#log-pane .line', (els) => els.map((e) => e.textContent));

// Every bridge request the page makes, in order: "GET /pair 200".
function recordBridge(page) {
  const seen = [];
  page.on('response', (r) => {
    const u = new URL(r.url());
    if (u.port === '8765') seen.push({ line: `${r.request().method()} ${u.pathname} ${r.status()}`, request: r.request() });
  });
  return seen;
}

async function openPage(browser, { shell, hidden, before } = {}) {
  const context = await browser.newContext();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: PAGE });
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  await page.addInitScript(({ shell, hidden }) => {
    window.__opened = [];
    if (hidden !== undefined) {
      // The page's visibility, as a status window hidden in the tray reports it.
      let now = hidden;
      Object.defineProperty(Document.prototype, 'hidden', { get: () => now, configurable: true });
      Object.defineProperty(Document.prototype, 'visibilityState', {
        get: () => (now ? 'hidden' : 'visible'), configurable: true,
      });
      window.__setHidden = (h) => {
        now = h;
        document.dispatchEvent(new Event('visibilitychange'));
      };
    }
    window.open = (...args) => { window.__opened.push(args); return null; };
    if (shell) {
      window.__invoked = [];
      window.__invokeFails = false;
      window.__QUILLAMORE__ = {
        core: {
          invoke(cmd, args) {
            window.__invoked.push([cmd, args]);
            return window.__invokeFails ? Promise.reject(new Error('refused by the shell')) : Promise.resolve(null);
          },
        },
      };
    }
  }, { shell: !!shell, hidden });
  // The page's clock stands still but for the script's own steps.
  const start = Date.UTC(2030, 0, 1);
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
  const bridge = recordBridge(page);
  if (before) await before(page);
  await page.goto(PAGE + '/');
  return { page, bridge, consoleLines };
}

// Steps the page's clock past one log refresh and waits for its answer.
async function tick(page, bridge, ms = 1000) {
  const before = bridge.filter((b) => b.line.startsWith('GET /debug-log')).length;
  await page.clock.runFor(ms);
  await until('a log refresh', () => bridge.filter((b) => b.line.startsWith('GET /debug-log')).length > before);
}

const scenarios = {
  // Pairs, shows health, the local address and the recent lines in their colours.
  async live(browser) {
    const { page, bridge } = await openPage(browser);
    await until('the first lines', async () => (await paneLines(page)).length > 0);
    assert.equal(await page.title(), 'Quillamore Helper');
    assert.equal(await text(page, 'h1'), 'Quillamore Helper');
    await expectBridgeState(page, 'local bridge running', { lit: true });
    assert.equal(await text(page, '#bridge-addr'), 'localhost:8765');
    await until('the Lovense address', async () => (await text(page, '#lovense-addr')) === '127.0.0.5:6010');
    assert.equal(await text(page, '#lan-state'), 'off');
    assert.equal(await lit(page, 'dot-lan'), false);
    assert.equal(await text(page, '#debug-state'), 'off');
    assert.equal(await text(page, '#toggle-debug'), 'Enable detailed logging');
    // The hint names the log file this program writes.
    assert.match(await text(page, '.hint'), /Linux: ~\/\.local\/state\/Quillamore\/helper\.log\. Tail with tail -f ~\/\.local\/state\/Quillamore\/helper\.log\./);

    // The token goes only where it belongs, and the polled reads bypass the cache.
    const first = (path) => bridge.find((b) => b.line.startsWith('GET ' + path + ' ')).request;
    const pairing = await (await first('/pair').response()).json();
    const log = first('/debug-log');
    assert.equal((await log.allHeaders()).authorization, 'Bearer ' + pairing.token);
    assert.equal((await first('/localip').allHeaders()).authorization, 'Bearer ' + pairing.token);
    assert.equal((await first('/healthz').allHeaders()).authorization, undefined);
    assert.equal((await first('/pair').allHeaders()).authorization, undefined);
    assert.ok(bridge[0].line.startsWith('GET /pair '), 'pairs before anything else');

    const lines = await paneLines(page);
    const count = await text(page, '#line-count');
    assert.equal(count, `${lines.length} ${lines.length === 1 ? 'line' : 'lines'}`);
    // Every line is whole, with its stamp, and shown as text, never as markup.
    assert.ok(lines.every((l) => /^\[\d\d:\d\d:\d\d\.\d{3}U\] /.test(l)), lines.join('\n'));
    assert.ok(lines.some((l) => l.endsWith('[browser] <b>not markup</b>')));
    assert.equal(await page.$$eval('#log-pane b', (els) => els.length), 0);

    const styleOf = (needle) => page.$$eval('#log-pane .line', (els, needle) => {
      const el = els.find((e) => e.textContent.endsWith(needle));
      const s = getComputedStyle(el);
      return `${s.color} ${s.fontWeight}`;
    }, needle);
    const expected = [
      ['[lovense] UNMATCHED GET /nowhere body=', 'rgb(248, 113, 113) 600'],
      ['[req] GET /Vibrate from 127.0.0.1', 'rgb(147, 197, 253) 400'],
      ['[lovense] GET /Vibrate v=10 (raw=0-20)', 'rgb(252, 211, 77) 400'],
      ['[ws] headset connected', 'rgb(134, 239, 172) 400'],
      ['[helper] a helper line', 'rgb(209, 213, 219) 400'],
      ['[browser] <b>not markup</b>', 'rgb(240, 171, 252) 400'],
      ['[governor] any other line', 'rgb(200, 203, 209) 400'],
    ];
    for (const [needle, style] of expected) assert.equal(await styleOf(needle), style, needle);

    // A new line shows up with the next refresh, at the end; with auto-scroll on
    // the pane follows it.
    for (let i = 0; i < 40; ++i) await control('/control/log', '[test] filler ' + i);
    await control('/control/log', '[test] a fresh line');
    await tick(page, bridge);
    await until('the fresh line', async () => (await paneLines(page)).at(-1).endsWith('[test] a fresh line'));
    const scroll = () => page.$eval('#log-pane', (p) => [p.scrollTop, p.scrollHeight - p.clientHeight]);
    let [top, end] = await scroll();
    assert.ok(end > 0 && top >= end - 1, `scrolled to the end: ${top} of ${end}`);

    // With nothing new, a refresh leaves the pane's blocks as they are.
    await page.$eval('#log-pane .line', (e) => { e.dataset.kept = 'yes'; });
    await tick(page, bridge);
    await page.waitForTimeout(100);
    assert.equal(await page.$eval('#log-pane .line', (e) => e.dataset.kept), 'yes');

    await picture(page, 'status-page');

    // Without auto-scroll a redraw keeps the scroll position.
    await page.uncheck('#auto-scroll');
    await page.$eval('#log-pane', (p) => { p.scrollTop = 0; });
    await control('/control/log', '[test] one more');
    await tick(page, bridge);
    await until('one more line', async () => (await paneLines(page)).at(-1).endsWith('[test] one more'));
    [top, end] = await scroll();
    assert.equal(top, 0);

    // At the bridge's 300 lines the count stays; a new last line still redraws.
    for (let i = 0; i < 300; ++i) await control('/control/log', '[test] bulk ' + i);
    await tick(page, bridge);
    await until('the last bulk line', async () => (await paneLines(page)).at(-1).endsWith('[test] bulk 299'));
    assert.equal(await text(page, '#line-count'), '300 lines');
    await control('/control/log', '[test] after the bulk');
    await tick(page, bridge);
    await until('the line after the bulk', async () => (await paneLines(page)).at(-1).endsWith('[test] after the bulk'));
    assert.equal(await text(page, '#line-count'), '300 lines');
  },

  // The filter keeps the matching lines, without case and blanks, and "No activity yet." for none.
  async filter(browser) {
    const { page, bridge } = await openPage(browser);
    await until('the first lines', async () => (await paneLines(page)).length > 0);
    const all = await paneLines(page);
    const vibrate = all.filter((l) => l.toLowerCase().includes('vibrate'));
    assert.ok(vibrate.length >= 2);
    await page.fill('#filter', 'VIBRATE');
    await until('the filtered view', async () => (await paneLines(page)).length === vibrate.length);
    assert.deepEqual(await paneLines(page), vibrate);
    assert.equal(await text(page, '#line-count'), `${vibrate.length} lines`);
    // Blanks around the filter do not count, letter case neither.
    const unique = `[test] unique ${process.pid}-${Math.random()}`;
    await control('/control/log', unique);
    await tick(page, bridge);
    await page.fill('#filter', '  \t' + unique.toUpperCase() + '  ');
    await until('one line', async () => (await text(page, '#line-count')) === '1 line');
    assert.ok((await paneLines(page))[0].endsWith(unique));
    await page.fill('#filter', 'matches nothing at all');
    await until('the empty view', async () => (await text(page, '#line-count')) === '0 lines');
    assert.equal(await text(page, '#log-pane'), 'No activity yet.');
    assert.equal(await page.$eval('#log-pane .empty', (e) => getComputedStyle(e).color), 'rgb(107, 114, 128)');
    await page.fill('#filter', '');
    await until('every line again', async () => (await paneLines(page)).length === all.length + 1);
  },

  // Copy puts the shown lines on the clipboard; the label comes back 1200 ms after each copy.
  // Clear empties the view until the next refresh brings the bridge's lines back.
  async copy_and_clear(browser) {
    const { page, bridge } = await openPage(browser);
    await until('the first lines', async () => (await paneLines(page)).length > 0);
    await page.fill('#filter', 'lovense');  // the copy ignores the filter
    await page.click('#copy-log');
    await until('"Copied"', async () => (await text(page, '#copy-log')) === 'Copied');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    await page.fill('#filter', '');
    assert.equal(copied, (await paneLines(page)).join('\n'));
    await page.clock.runFor(1199);
    assert.equal(await text(page, '#copy-log'), 'Copied');
    await page.clock.runFor(1);
    await until('"Copy log"', async () => (await text(page, '#copy-log')) === 'Copy log');

    // Two copies 600 ms apart: the label returns 1200 ms after the first and stays.
    await page.click('#copy-log');
    await until('"Copied"', async () => (await text(page, '#copy-log')) === 'Copied');
    await page.clock.runFor(600);
    await page.click('#copy-log');
    await page.clock.runFor(600);
    await until('"Copy log"', async () => (await text(page, '#copy-log')) === 'Copy log');
    await page.clock.runFor(700);
    assert.equal(await text(page, '#copy-log'), 'Copy log');

    await page.click('#clear-log');
    assert.equal(await text(page, '#log-pane'), 'No activity yet.');
    assert.equal(await text(page, '#line-count'), '0 lines');
    await tick(page, bridge);
    await until('the lines again', async () => (await paneLines(page)).length > 0);
  },

  // The logging button switches detailed logging on for 60 minutes and off again.
  async logging(browser) {
    const { page, bridge } = await openPage(browser);
    await until('the first lines', async () => (await paneLines(page)).length > 0);
    const posts = () => bridge.filter((b) => b.line.startsWith('POST /debug-logging'));
    const healths = () => bridge.filter((b) => b.line.startsWith('GET /healthz')).length;

    let before = healths();
    await page.click('#toggle-debug');
    await until('the switch', () => posts().length === 1);
    const on = posts()[0].request;
    assert.equal(on.postData(), '{"minutes":60}');
    const headers = await on.allHeaders();
    assert.equal(headers['content-type'], 'application/json');
    assert.match(headers.authorization, /^Bearer [0-9a-f]{64}$/);
    await until('a health refresh', () => healths() > before);
    await until('the "on" state', async () => (await text(page, '#debug-state')) === 'on');
    assert.equal(await lit(page, 'dot-debug'), true);
    assert.equal(await text(page, '#toggle-debug'), 'Disable detailed logging');
    assert.equal((await control('/control/debug-active')).active, true);

    before = healths();
    await page.click('#toggle-debug');
    await until('the second switch', () => posts().length === 2);
    assert.equal(posts()[1].request.postData(), '{"minutes":0}');
    await until('a health refresh', () => healths() > before);
    await until('the "off" state', async () => (await text(page, '#debug-state')) === 'off');
    assert.equal(await lit(page, 'dot-debug'), false);
    assert.equal(await text(page, '#toggle-debug'), 'Enable detailed logging');
    assert.equal((await control('/control/debug-active')).active, false);

    // LAN mode switched on elsewhere shows with the next health refresh, 5 s on.
    await control('/control/lan-on', '');
    before = healths();
    await page.clock.runFor(4000);
    await page.waitForTimeout(100);
    assert.equal(await text(page, '#lan-state'), 'off');
    await page.clock.runFor(1000);
    await until('a health refresh', () => healths() > before);
    await until('the LAN row', async () => (await text(page, '#lan-state')) === 'on');
    assert.equal(await lit(page, 'dot-lan'), true);
  },

  // A stale token: "/debug-log" answers 401, the page pairs again and retries once.
  async stale_token(browser) {
    const { page, bridge } = await openPage(browser);
    await until('the first lines', async () => (await paneLines(page)).length > 0);
    await control('/control/repair', '');
    await control('/control/log', '[test] after the new token');
    const from = bridge.length;
    await tick(page, bridge);
    await until('the line after the new token',
      async () => (await paneLines(page)).some((l) => l.endsWith('[test] after the new token')));
    const seen = bridge.slice(from).map((b) => b.line).filter((l) => !l.includes('/healthz'));
    assert.deepEqual(seen.slice(0, 3), ['GET /debug-log 401', 'GET /pair 200', 'GET /debug-log 200']);
  },

  // The bridge comes up after the page: load-time texts stay, the first refresh
  // that reaches the bridge gets a 401 (no token), pairs, and fills the pane.
  async late_bridge(browser) {
    const { page, bridge } = await openPage(browser);
    await expectBridgeState(page, 'local bridge not reachable', { lit: false, note: 'local bridge not reachable' });
    assert.equal(await text(page, '#line-count'), '0 lines');
    assert.equal(await text(page, '#version'), '0.2.20');
    assert.equal(await text(page, '#lovense-addr'), 'localhost:6010');
    assert.equal(await text(page, '#lan-state'), 'off');
    await control('/control/bridge-up', '');
    await tick(page, bridge);
    await until('the first lines', async () => (await paneLines(page)).length > 0);
    const seen = bridge.map((b) => b.line).filter((l) => !l.includes('/healthz'));
    assert.deepEqual(seen.slice(0, 3), ['GET /debug-log 401', 'GET /pair 200', 'GET /debug-log 200']);
    // The bridge's answer brings its health at once, before the next health tick.
    await expectBridgeState(page, 'local bridge running', { lit: true });
    // The local address is read once, at load, when the bridge was not there.
    await page.clock.runFor(5000);
    assert.equal(await text(page, '#lovense-addr'), 'localhost:6010');
  },

  // The page claims a running bridge only once "/healthz" of the helper has
  // answered: before, it waits in a neutral state; when health cannot be read
  // (nothing answers, an error, another program on the port) it says so.
  async bridge_states(browser) {
    // Every bridge request waits until `hold` is lifted; then "/healthz" gets `health`.
    const held = [];
    let hold = true;
    let health = 'refuse';
    const { page } = await openPage(browser, {
      before: (p) => p.route(BRIDGE + '/**', (route) => {
        if (hold) held.push(route);
        else if (new URL(route.request().url()).pathname !== '/healthz' || health === 'pass') route.continue();
        else if (health === 'refuse') route.abort('connectionrefused');
        else route.fulfill(health);
      }),
    });
    await until('the held pairing', () => held.length > 0);
    await expectBridgeState(page, 'connecting to the local bridge…', { lit: false, note: 'connecting to the local bridge…' });
    await picture(page, 'status-page-connecting');

    // Nothing answers "/healthz".
    hold = false;
    for (const route of held.splice(0)) await route.continue();
    await expectBridgeState(page, 'local bridge not reachable', { lit: false });
    await picture(page, 'status-page-not-reachable');

    // The helper's bridge answers: as it is.
    health = 'pass';
    await page.clock.runFor(5000);
    await expectBridgeState(page, 'local bridge running', { lit: true });
    await until('the first lines', async () => (await paneLines(page)).length > 0);
    await picture(page, 'status-page-running');

    // Then another program on the port with a JSON answer of its own, an error
    // status, no answer: each time the page says so, and the helper's answer
    // brings it back.
    const other = { status: 200, contentType: 'application/json', headers: { 'access-control-allow-origin': '*' },
      body: '{"status":"ok","version":"9.9.9","lan_mode":true}' };
    for (const reply of [other, { ...other, status: 503, body: 'busy' }, 'refuse']) {
      health = reply;
      await page.clock.runFor(5000);
      await expectBridgeState(page, 'local bridge not reachable', { lit: false });
      assert.equal(await text(page, '#version'), '0.2.20');
      assert.equal(await text(page, '#lan-state'), 'off');
      health = 'pass';
      await page.clock.runFor(5000);
      await expectBridgeState(page, 'local bridge running', { lit: true });
    }
  },

  // A page loaded hidden (the status window at start-up) reads everything once
  // and then polls nothing; shown, it refreshes the log and the health at once
  // and its timers run again; hidden again, it stops.
  async hidden(browser) {
    const { page, bridge } = await openPage(browser, { hidden: true });
    await until('the first lines', async () => (await paneLines(page)).length > 0);
    await until('the load-time reads', () => ['/pair', '/healthz', '/localip', '/debug-log']
      .every((p) => bridge.some((b) => b.line.startsWith('GET ' + p + ' '))));
    const polls = () => bridge.filter((b) => /^GET \/(debug-log|healthz) /.test(b.line)).map((b) => b.line);
    const atLoad = polls().length;
    await page.clock.runFor(12000);
    await page.waitForTimeout(200);
    assert.equal(polls().length, atLoad, 'nothing polled while hidden');

    await control('/control/log', '[test] logged while hidden');
    await control('/control/lan-on', '');
    await page.evaluate(() => window.__setHidden(false));  // no clock step: at once
    await until('the line logged while hidden',
      async () => (await paneLines(page)).some((l) => l.endsWith('[test] logged while hidden')));
    await until('the LAN row', async () => (await text(page, '#lan-state')) === 'on');
    assert.deepEqual(polls().slice(atLoad).sort(), ['GET /debug-log 200', 'GET /healthz 200']);
    await tick(page, bridge);  // the log timer runs again, 1000 ms on
    const healths = () => polls().filter((l) => l.startsWith('GET /healthz')).length;
    const before = healths();
    await page.clock.runFor(4000);
    await until('the health timer', () => healths() > before);

    // Showing an already visible page again starts no second set of timers.
    await page.evaluate(() => window.__setHidden(false));
    await page.waitForTimeout(100);
    let from = polls().length;
    await page.clock.runFor(1000);
    await until('one log refresh', () => polls().length > from);
    await page.waitForTimeout(100);
    assert.deepEqual(polls().slice(from), ['GET /debug-log 200']);

    await page.evaluate(() => window.__setHidden(true));
    await page.waitForTimeout(100);
    from = polls().length;
    await page.clock.runFor(12000);
    await page.waitForTimeout(200);
    assert.equal(polls().length, from, 'nothing polled once hidden again');
  },

  // The open buttons call the shell's command; when it fails, or without the shell, a new browsing context opens.
  async open_buttons(browser) {
    const { page, consoleLines } = await openPage(browser, { shell: true });
    await page.click('#open-app');
    await page.click('#open-help');
    await until('two calls', () => page.evaluate(() => window.__invoked.length === 2));
    assert.deepEqual(await page.evaluate(() => window.__invoked), [
      ['open_external', { url: APP }],
      ['open_external', { url: APP + '/help' }],
    ]);
    assert.deepEqual(await page.evaluate(() => window.__opened), []);

    await page.evaluate(() => { window.__invokeFails = true; });
    await page.click('#open-help');
    await until('the fallback', () => page.evaluate(() => window.__opened.length === 1));
    assert.deepEqual(await page.evaluate(() => window.__opened[0]), [APP + '/help', '_blank', 'noopener']);
    await until('the console line', () => consoleLines.some((l) => l.startsWith('[helper] open_external failed')));

    const plain = await openPage(browser);
    await plain.page.click('#open-app');
    assert.deepEqual(await plain.page.evaluate(() => window.__opened), [[APP, '_blank', 'noopener']]);
  },
};

const name = process.argv[2];
if (!scenarios[name]) {
  console.error(`usage: node status_page.mjs (${Object.keys(scenarios).join('|')})`);
  process.exit(2);
}
const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  await scenarios[name](browser);
  console.log(`status page: ${name} passed`);
} catch (e) {
  console.error(`status page: ${name} failed:`, e);
  process.exitCode = 1;
} finally {
  await browser.close();
}
