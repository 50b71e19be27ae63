// The log follows new messages only while the guest is near its end.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { joinWithKey, startBrowser, startRoom, turnId, waitFor } from './harness.mjs';

// A poll runs every 4 s; a change shows at the latest one interval after it, plus the request.
const POLL_WAIT = 9000;

let room;
let browser;
let page;

before(async () => {
  room = await startRoom();
  browser = await startBrowser();
  page = browser.page;
}, { timeout: 45000 });

after(async () => {
  await browser?.close();
  await room?.stop();
});

afterEach(() => browser.check());

test('a new message scrolls the log only when the guest is within 65 pixels of its end', async (t) => {
  const lines = Array.from({ length: 12 }, (_, i) => `سطر ${i + 1}`).join('\n');
  for (let n = 1; n <= 4; n++) {
    assert.equal((await room.post(turnId(n), lines)).status, 204);
    assert.equal((await room.reply(turnId(n), lines)).status, 204);
  }
  assert.equal((await room.post(turnId(5), 'پرسش آخر')).status, 204);
  await joinWithKey(page, room.guest);
  await waitFor(page, () => document.querySelectorAll('#log article').length === 9);
  const distance = () => page.$eval('#log', (l) => l.scrollHeight - l.scrollTop - l.clientHeight);
  assert.ok(await distance() < 1, 'a join shows the end of the log');

  const cases = [
    { name: '100 px above the end: an answer leaves the view', gap: 100, follows: false, change: () => room.reply(turnId(5), lines) },
    { name: '64 px above the end: a new turn scrolls to the end', gap: 64, follows: true, change: () => room.post(turnId(6), lines) },
    { name: '65 px above the end: an answer leaves the view', gap: 65, follows: false, change: () => room.reply(turnId(6), lines) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const top = await page.$eval('#log', (l, gap) => {
        l.scrollTop = l.scrollHeight - l.clientHeight - gap;
        return l.scrollTop;
      }, c.gap);
      assert.equal(await distance(), c.gap);
      const count = await page.$$eval('#log article', (a) => a.length);
      assert.equal((await c.change()).status, 204);
      await waitFor(page, (n) => document.querySelectorAll('#log article').length === n, count + 1, POLL_WAIT);
      if (c.follows) assert.ok(await distance() < 1, 'at the end');
      else assert.equal(await page.$eval('#log', (l) => l.scrollTop), top);
    });
  }
});
