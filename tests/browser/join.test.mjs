// Joining the room from the gate and from the page's address, staying joined over a reload, and leaving.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { BASE, PUBLIC_HOST, startBrowser, startRoom, storage, textOf, waitFor } from './harness.mjs';
import { TEXTS } from './texts.mjs';

let room;
let browser;
let page;
let turnRequests; // statuses of the answers to the page's /v1/turns requests

before(async () => {
  room = await startRoom();
  browser = await startBrowser();
  page = browser.page;
  turnRequests = [];
  page.on('response', (res) => {
    if (res.url() === BASE + '/v1/turns') turnRequests.push(res.status());
  });
  // Every request of the page, with the address the page had when it made it.
  await page.addInitScript(() => {
    const fetchNow = window.fetch;
    window.fetchLog = [];
    window.fetch = function (...args) {
      window.fetchLog.push({ url: String(args[0]), href: location.href });
      return fetchNow.apply(this, args);
    };
  });
  await page.goto(BASE + '/');
}, { timeout: 45000 });

after(async () => {
  await browser?.close();
  await room?.stop();
});

afterEach(() => browser.check());

const roomShown = () => !document.getElementById('room').hidden;
const settled = () => !document.getElementById('room').hidden || document.getElementById('error').textContent !== '';

// Where the page stands: which view is shown, the error line, the invite input and the stored key.
async function view(page) {
  return page.evaluate(() => ({
    room: !document.getElementById('room').hidden,
    gate: !document.getElementById('gate').hidden,
    logout: !document.getElementById('logout').hidden,
    error: document.getElementById('error').textContent,
    invite: document.getElementById('invite').value,
    key: sessionStorage.getItem('orvi-key'),
  }));
}

// Opens the page afresh at `path`, with `stored` as the stored key (or none).
async function open(path, stored = null) {
  await page.evaluate((key) => {
    sessionStorage.clear();
    if (key) sessionStorage.setItem('orvi-key', key);
  }, stored);
  turnRequests.length = 0;
  await page.goto(BASE + path);
}

test('the gate accepts a bare key or an invite link to the public host, and refuses everything else', async (t) => {
  const key = room.guest;
  const host = PUBLIC_HOST;
  const wrong = key === 'f'.repeat(64) ? 'e'.repeat(64) : 'f'.repeat(64);
  const cases = [
    { name: 'bare key', value: key, joins: true },
    { name: 'bare key with blanks around it', value: ' \t ' + key + ' \t', joins: true },
    // A one-line input drops pasted line breaks itself; the start-up cases below pass them to the script.
    { name: 'bare key with line breaks around it', value: '\n' + key + '\r\n', joins: true },
    { name: 'invite link', value: `https://${host}/#${key}`, joins: true },
    { name: 'invite link with blanks around it', value: `  https://${host}/#${key}  `, joins: true },
    { name: 'invite link with explicit port 443', value: `https://${host}:443/#${key}`, joins: true },
    { name: 'invite link with upper-case scheme and host', value: `HTTPS://${host.toUpperCase()}/#${key}`, joins: true },
    { name: 'invite link with a path and a query', value: `https://${host}/a/b.html?x=1&y=2#${key}`, joins: true },
    { name: 'bare key in upper-case hex', value: key.toUpperCase(), error: TEXTS.badInvite },
    { name: 'bare key of 63 digits', value: key.slice(1), error: TEXTS.badInvite },
    { name: 'bare key of 65 digits', value: key + '0', error: TEXTS.badInvite },
    { name: 'invite link over http', value: `http://${host}/#${key}`, error: TEXTS.badInvite },
    { name: 'invite link to another host', value: `https://other.example/#${key}`, error: TEXTS.badInvite },
    { name: 'invite link to a host that ends like the public one', value: `https://x${host}/#${key}`, error: TEXTS.badInvite },
    { name: 'invite link on another port', value: `https://${host}:8443/#${key}`, error: TEXTS.badInvite },
    { name: 'invite link to the page origin itself', value: `${BASE}/#${key}`, error: TEXTS.badInvite },
    { name: 'invite link with an upper-case key', value: `https://${host}/#${key.toUpperCase()}`, error: TEXTS.badInvite },
    { name: 'invite link with a key of 63 digits', value: `https://${host}/#${key.slice(1)}`, error: TEXTS.badInvite },
    { name: 'invite link with a key of 65 digits', value: `https://${host}/#${key}a`, error: TEXTS.badInvite },
    { name: 'invite link with a named fragment', value: `https://${host}/#k=${key}`, error: TEXTS.badInvite },
    { name: 'invite link with the key in the query', value: `https://${host}/?${key}`, error: TEXTS.badInvite },
    { name: 'well-formed key that the room does not know', value: wrong, error: TEXTS.wrongKey, asked: true },
    { name: 'the operator key', value: room.operator, error: TEXTS.wrongKey, asked: true },
    { name: 'invite link with a key the room does not know', value: `https://${host}/#${wrong}`, error: TEXTS.wrongKey, asked: true },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async () => {
      await open(`/?case=${i}`);
      await page.fill('#invite', c.value);
      await page.click('#join button[type=submit]');
      await waitFor(page, settled);
      const got = await view(page);
      if (c.joins) {
        assert.deepEqual(got, { room: true, gate: false, logout: true, error: '', invite: '', key });
        assert.deepEqual(turnRequests, [200]);
        return;
      }
      assert.deepEqual(got, { room: false, gate: true, logout: false, error: c.error, invite: c.value, key: null });
      assert.deepEqual(turnRequests, c.asked ? [401] : []);
    });
  }
});

test('opening the page with an address or a stored key joins at start-up, and the address keeps no key', async (t) => {
  const key = room.guest;
  const wrong = key === 'f'.repeat(64) ? 'e'.repeat(64) : 'f'.repeat(64);
  const cases = [
    { name: 'key in the fragment, with a query, beats a stored key', stored: wrong, path: `/?q=1#${key}`, joins: true, keyAfter: key },
    { name: 'stored key alone', stored: key, path: '/', joins: true, keyAfter: key },
    { name: 'stored key with line breaks around it', stored: `\r\n ${key}\n\t`, path: '/', joins: true, keyAfter: key },
    { name: 'stored key that the room refuses stays stored', stored: wrong, path: '/', error: TEXTS.wrongKey, input: wrong, keyAfter: wrong },
    { name: 'refused key in the fragment leaves the stored key', stored: key, path: `/#${wrong}`, error: TEXTS.wrongKey, input: wrong, keyAfter: key },
    { name: 'fragment that is not a key', stored: null, path: '/?a=b#not-a-key', error: TEXTS.badInvite, input: 'not-a-key', keyAfter: null },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async () => {
      // From another address of the page, so that the fragment is not a move within the document.
      await open(`/?before=${i}`, c.stored);
      await page.goto(BASE + c.path);
      await waitFor(page, settled);
      const got = await view(page);
      const fetches = await page.evaluate(() => window.fetchLog);
      const href = await page.evaluate(() => location.href);
      const address = c.path.includes('#') ? BASE + '/' : BASE + c.path;
      assert.equal(href, address);
      assert.equal(fetches.some((f) => f.url === '/v1/turns'), c.error !== TEXTS.badInvite);
      for (const f of fetches) assert.equal(f.href, address, `address when ${f.url} was requested`);
      assert.equal(got.key, c.keyAfter);
      if (c.joins) {
        assert.deepEqual([got.room, got.gate, got.error, got.invite], [true, false, '', '']);
        return;
      }
      assert.deepEqual([got.room, got.gate, got.error, got.invite], [false, true, c.error, c.input]);
    });
  }
});

test('a reload keeps the join, the draft and the retry record; logout forgets all three', async () => {
  await open('/');
  await page.fill('#invite', room.guest);
  await page.click('#join button[type=submit]');
  await waitFor(page, roomShown);

  const text = 'پیش‌نویس بعد از بارگذاری دوباره\nline two';
  await page.fill('#draft', text);
  assert.equal((await storage(page)).draft, text);
  // The first send fails in the network, so the retry record stays.
  await page.route(BASE + '/v1/turns', (route) => (route.request().method() === 'POST' ? route.abort() : route.fallback()));
  try {
    await page.click('#send');
    await waitFor(page, (want) => document.getElementById('error').textContent === want, TEXTS.noConnection);
  } finally {
    await page.unroute(BASE + '/v1/turns');
  }
  const kept = await storage(page);
  const record = JSON.parse(kept.retry);
  assert.deepEqual(Object.keys(record), ['id', 'text']);
  assert.equal(record.text, text);

  await page.reload();
  await waitFor(page, roomShown);
  assert.deepEqual(await storage(page), kept);
  assert.equal(await page.$eval('#draft', (d) => d.value), text);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'draft');

  // Sending the restored draft reuses the recorded turn ID.
  await page.click('#send');
  await waitFor(page, () => document.getElementById('draft').value === '');
  const stored = (await room.turns()).filter((turn) => turn.text === text);
  assert.deepEqual(stored.map((turn) => turn.id), [record.id]);
  assert.deepEqual(await storage(page), { key: room.guest, draft: '', retry: null });

  await page.fill('#draft', 'نیمه‌کاره');
  await page.click('#logout');
  assert.deepEqual(await storage(page), { key: null, draft: null, retry: null });
  const got = await page.evaluate(() => ({
    gate: !document.getElementById('gate').hidden,
    room: !document.getElementById('room').hidden,
    logout: !document.getElementById('logout').hidden,
    focus: document.activeElement.id,
    log: document.getElementById('log').childNodes.length,
    draft: document.getElementById('draft').value,
    error: document.getElementById('error').textContent,
  }));
  assert.deepEqual(got, { gate: true, room: false, logout: false, focus: 'invite', log: 0, draft: '', error: '' });

  // Nothing is left that would rejoin.
  await page.reload();
  await page.waitForLoadState('load');
  assert.equal(await page.$eval('#gate', (g) => g.hidden), false);
  assert.equal(await textOf(page, '#error'), '');
  await room.answerAll();
});

test('an answer that arrives after logout is dropped', async () => {
  await open('/');
  await page.fill('#invite', room.guest);
  await page.click('#join button[type=submit]');
  await waitFor(page, roomShown);
  const status = await textOf(page, '#status');

  // Hold the list request that follows a send until the guest has left.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let arrived;
  const arrival = new Promise((resolve) => { arrived = resolve; });
  const handler = async (route) => {
    if (route.request().method() !== 'GET') return route.fallback();
    arrived();
    await held;
    return route.fallback();
  };
  await page.route(BASE + '/v1/turns', handler);
  try {
    await page.fill('#draft', 'پیش از خروج');
    await page.click('#send');
    await arrival;
    await page.click('#logout');
    const answer = page.waitForResponse((res) => res.url() === BASE + '/v1/turns', { timeout: 5000 });
    release();
    assert.equal((await answer).status(), 200);
  } finally {
    release();
    await page.unroute(BASE + '/v1/turns', handler);
  }
  await page.waitForTimeout(200);
  const got = await page.evaluate(() => ({
    gate: !document.getElementById('gate').hidden,
    log: document.getElementById('log').childNodes.length,
    status: document.getElementById('status').textContent,
  }));
  assert.deepEqual(got, { gate: true, log: 0, status });
  await room.answerAll();
});

test('the invite link opened on the public origin joins, offers the Windows program and makes no desktop probe', async () => {
  // The public front serves the same page and room routes; here requests to it are answered by the room server.
  const tab = await browser.newPage();
  const asked = [];
  try {
    await tab.route(`https://${PUBLIC_HOST}/**`, async (route) => {
      const url = new URL(route.request().url());
      asked.push(url.pathname);
      await route.fulfill({ response: await route.fetch({ url: BASE + url.pathname + url.search }) });
    });
    await tab.goto(`https://${PUBLIC_HOST}/#${room.guest}`);
    await waitFor(tab, roomShown);
    const got = await tab.evaluate(() => ({
      href: location.href,
      getapp: !document.getElementById('getapp').hidden,
      link: document.querySelector('#getapp a').getAttribute('href'),
      key: sessionStorage.getItem('orvi-key'),
    }));
    assert.deepEqual(got, { href: `https://${PUBLIC_HOST}/`, getapp: true, link: '/download/OrviChat.exe', key: room.guest });
    assert.deepEqual(asked.filter((path) => path.startsWith('/local/')), []);
    assert.ok(asked.includes('/v1/turns'));
  } finally {
    await tab.close();
  }
});

test('a new tab does not share the join: the page keeps nothing beyond the tab', async () => {
  await open('/');
  await page.fill('#invite', room.guest);
  await page.click('#join button[type=submit]');
  await waitFor(page, roomShown);
  await page.fill('#draft', 'فقط در این زبانه');
  const tab = await browser.newPage();
  try {
    await tab.goto(BASE + '/');
    await tab.waitForLoadState('load');
    const got = await tab.evaluate(() => ({
      gate: !document.getElementById('gate').hidden,
      session: sessionStorage.length,
      local: localStorage.length,
      cookies: document.cookie,
    }));
    assert.deepEqual(got, { gate: true, session: 0, local: 0, cookies: '' });
  } finally {
    await tab.close();
  }
});
