// Keeping the conversation up to date: answers arrive by polling with the revision tag, and a lost
// connection shows in the status line and heals by itself.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { BASE, joinWithKey, readLog, startBrowser, startRoom, textOf, turnId, until, waitFor } from './harness.mjs';
import { TEXTS } from './texts.mjs';

// A poll runs every 4 s; a change shows at the latest one interval after it, plus the request.
const POLL_WAIT = 9000;

let room;
let browser;
let page;
let polls; // GET /v1/turns as the page sent and received them

before(async () => {
  room = await startRoom();
  browser = await startBrowser();
  page = browser.page;
  polls = [];
  const answered = new Set();
  page.on('response', (res) => {
    const req = res.request();
    if (req.method() !== 'GET' || res.url() !== BASE + '/v1/turns') return;
    answered.add(req);
    polls.push({ sent: req.headers()['if-none-match'] ?? null, status: res.status(), etag: res.headers().etag });
  });
  // Chromium also reports an unread 304 answer as failed; only a request without an answer failed.
  page.on('requestfailed', (req) => {
    if (req.method() === 'GET' && req.url() === BASE + '/v1/turns' && !answered.has(req)) polls.push({ failed: true });
  });
  await joinWithKey(page, room.guest);
}, { timeout: 45000 });

after(async () => {
  await browser?.close();
  await room?.stop();
});

afterEach(() => browser.check());

const statusIs = (want) => document.getElementById('status').textContent === want;
const waiting = (n) => new Intl.NumberFormat('fa-IR').format(n) + TEXTS.waiting;

test('answers arrive by polling, and the status line counts the messages still waiting', async () => {
  assert.equal(await textOf(page, '#status'), TEXTS.connected);
  assert.equal(await textOf(page, '#log'), TEXTS.emptyLog);
  assert.equal(waiting(2), '۲' + TEXTS.waiting);

  assert.equal((await room.post(turnId(1), 'پرسش اول')).status, 204);
  assert.equal((await room.post(turnId(2), 'پرسش دوم')).status, 204);
  await waitFor(page, statusIs, waiting(2), POLL_WAIT);
  assert.deepEqual((await readLog(page)).map((m) => [m.side, m.pieces]), [
    ['mine', [{ plain: 'پرسش اول' }]],
    ['mine', [{ plain: 'پرسش دوم' }]],
  ]);

  const started = Date.now();
  assert.equal((await room.reply(turnId(1), 'پاسخ اول')).status, 204);
  await waitFor(page, () => document.querySelectorAll('#log article.theirs').length === 1, undefined, POLL_WAIT);
  assert.ok(Date.now() - started < POLL_WAIT);
  assert.equal(await textOf(page, '#status'), waiting(1));
  const log = await readLog(page);
  assert.deepEqual(log.map((m) => [m.side, m.pieces]), [
    ['mine', [{ plain: 'پرسش اول' }]],
    ['theirs', [{ plain: 'پاسخ اول' }]],
    ['mine', [{ plain: 'پرسش دوم' }]],
  ]);
  // Sender and time: the guest's turn at its own time, the answer at the time it was given.
  const [first] = await room.turns();
  const times = await page.evaluate((stamps) => stamps.map((s) => new Intl.DateTimeFormat('fa-IR', {
    hour: '2-digit', minute: '2-digit',
  }).format(new Date(s))), [first.at, first.answered]);
  assert.equal(log[0].meta, TEXTS.you + ' \u00b7 ' + times[0]);
  assert.equal(log[1].meta, TEXTS.assistant + ' \u00b7 ' + times[1]);

  assert.equal((await room.reply(turnId(2), 'پاسخ دوم')).status, 204);
  await waitFor(page, statusIs, TEXTS.connected, POLL_WAIT);
  assert.equal((await readLog(page)).filter((m) => m.side === 'theirs').length, 2);
});

test('while nothing changes, polls send the last revision tag, get 304 and leave the log alone', async () => {
  await page.evaluate(() => { window.firstMessage = document.querySelector('#log article'); });
  const from = polls.length;
  await until(() => polls.length > from, 'a poll', POLL_WAIT);
  const last200 = polls.findLastIndex((p) => p.status === 200);
  assert.ok(last200 >= 0 && last200 < from);
  const { etag } = polls[last200];
  assert.match(etag, /^"[1-9][0-9]*"$/);
  for (const poll of polls.slice(last200 + 1)) assert.deepEqual(poll, { sent: etag, status: 304, etag });
  assert.equal(await page.evaluate(() => window.firstMessage === document.querySelector('#log article')), true);
  assert.equal(await textOf(page, '#status'), TEXTS.connected);
});

test('a failed poll shows the reconnecting text; the next poll fetches the whole list and restores the status', async () => {
  const shown = await readLog(page);
  const block = (route) => (route.request().method() === 'GET' ? route.abort() : route.fallback());
  await page.route(BASE + '/v1/turns', block);
  let from;
  try {
    await waitFor(page, statusIs, TEXTS.reconnecting, POLL_WAIT);
  } finally {
    from = polls.length;
    await page.unroute(BASE + '/v1/turns', block);
  }
  assert.deepEqual(await readLog(page), shown);
  assert.equal(await textOf(page, '#error'), '');
  assert.equal(await page.$eval('#room', (r) => r.hidden), false);

  await waitFor(page, statusIs, TEXTS.connected, POLL_WAIT);
  await until(() => polls.slice(from).some((p) => !p.failed), 'the answer to the next poll');
  const next = polls.slice(from).find((p) => !p.failed);
  assert.equal(next.status, 200);
  assert.ok(next.sent === null || next.sent === '', `If-None-Match after a failure: ${next.sent}`);
  assert.deepEqual(await readLog(page), shown);
});
