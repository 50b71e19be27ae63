// Sending from the page: the length limit, turn IDs that survive failed sends, and the keyboard.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, test } from 'node:test';
import { BASE, joinWithKey, startBrowser, startRoom, storage, textOf, turnId, until, waitFor } from './harness.mjs';
import { TEXTS } from './texts.mjs';

let room;
let browser;
let page;
let posts; // bodies of the page's POST /v1/turns requests, as sent

before(async () => {
  room = await startRoom();
  browser = await startBrowser();
  page = browser.page;
  posts = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && req.url() === BASE + '/v1/turns') posts.push(req.postData());
  });
  await joinWithKey(page, room.guest);
}, { timeout: 45000 });

after(async () => {
  await browser?.close();
  await room?.stop();
});

beforeEach(() => { posts.length = 0; });

afterEach(async () => {
  browser.check();
  await room.answerAll();
});

const TURN_ID = /^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$/;

const draftEmpty = () => document.getElementById('draft').value === '';
const errorIs = (want) => document.getElementById('error').textContent === want;

// Makes the page's POST /v1/turns requests fail in the network until the returned function is called.
// With `deliver`, each request still reaches the room first, so only the answer is lost.
async function failPosts({ deliver = false } = {}) {
  const handler = async (route) => {
    if (route.request().method() !== 'POST') return route.fallback();
    if (deliver) await route.fetch();
    return route.abort();
  };
  await page.route(BASE + '/v1/turns', handler);
  return () => page.unroute(BASE + '/v1/turns', handler);
}

async function retryRecord() {
  const { retry } = await storage(page);
  return retry === null ? null : JSON.parse(retry);
}

test('sending again after a lost answer reuses the turn ID, and the room keeps the message once', async () => {
  const text = 'پیامی که پاسخش گم شد';
  const restore = await failPosts({ deliver: true });
  try {
    await page.fill('#draft', text);
    await page.click('#send');
    await waitFor(page, errorIs, TEXTS.noConnection);
  } finally {
    await restore();
  }
  const record = await retryRecord();
  assert.match(record.id, TURN_ID);
  assert.equal(record.text, text);
  assert.equal(await page.$eval('#draft', (d) => d.value), text);
  assert.deepEqual((await room.turns()).filter((turn) => turn.text === text).map((turn) => turn.id), [record.id]);

  await page.click('#send');
  await waitFor(page, draftEmpty);
  assert.equal(await textOf(page, '#error'), '');
  assert.deepEqual(posts, [JSON.stringify(record), JSON.stringify(record)]);
  assert.deepEqual((await room.turns()).filter((turn) => turn.text === text).map((turn) => turn.id), [record.id]);
  assert.deepEqual(await storage(page), { key: room.guest, draft: '', retry: null });
});

test('a failed send shows why, keeps the draft and the retry record, and the next send reuses the ID', async (t) => {
  const fulfil = (status, contentType, body) => (route) => route.fulfill({ status, contentType, body });
  const cases = [
    { name: 'no answer', answer: (route) => route.abort(), error: TEXTS.noConnection },
    { name: '502 with a text body', answer: fulfil(502, 'text/plain', 'Bad Gateway'), error: TEXTS.requestFailed + '502).' },
    { name: '500 with an empty error member', answer: fulfil(500, 'application/json', '{"error":""}'), error: TEXTS.requestFailed + '500).' },
    { name: 'the room\'s queue is full', queueFull: true, error: TEXTS.queueFull },
  ];
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const text = `ارسال ناموفق ${i}`;
      const handler = (route) => (route.request().method() === 'POST' ? c.answer(route) : route.fallback());
      if (c.queueFull) {
        for (let n = 0; n < 12; n++) assert.equal((await room.post(turnId(1000 * (i + 1) + n), `در صف ${n}`)).status, 204);
      } else {
        await page.route(BASE + '/v1/turns', handler);
      }
      try {
        posts.length = 0;
        await page.fill('#draft', text);
        await page.click('#send');
        await until(() => posts.length === 1, 'the send request');
        await waitFor(page, errorIs, c.error);
      } finally {
        if (!c.queueFull) await page.unroute(BASE + '/v1/turns', handler);
      }
      const record = await retryRecord();
      assert.equal(record.text, text);
      assert.equal(await page.$eval('#draft', (d) => d.value), text);
      assert.equal(await page.$eval('#send', (b) => b.disabled), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'draft');

      await room.answerAll();
      await page.click('#send');
      await waitFor(page, draftEmpty);
      assert.equal(await textOf(page, '#error'), '');
      assert.deepEqual((await room.turns()).filter((turn) => turn.text === text).map((turn) => turn.id), [record.id]);
    });
  }
});

test('an edited text after a failed send gets a new turn ID, the same text keeps its ID', async () => {
  const first = 'نسخهٔ اول';
  const edited = 'نسخهٔ اول، ویرایش‌شده';
  const restore = await failPosts();
  const ids = [];
  try {
    for (const [i, text] of [first, edited, edited].entries()) {
      await page.fill('#draft', text);
      await page.click('#send');
      await until(() => posts.length === i + 1, 'the send request');
      await waitFor(page, errorIs, TEXTS.noConnection);
      const record = await retryRecord();
      assert.equal(record.text, text);
      assert.match(record.id, TURN_ID);
      ids.push(record.id);
    }
  } finally {
    await restore();
  }
  assert.notEqual(ids[1], ids[0]);
  assert.equal(ids[2], ids[1]);

  await page.click('#send');
  await waitFor(page, draftEmpty);
  const turns = await room.turns();
  assert.deepEqual(turns.filter((turn) => turn.text === edited).map((turn) => turn.id), [ids[1]]);
  assert.deepEqual(turns.filter((turn) => turn.text === first || turn.id === ids[0]), []);
});

test('Ctrl+Enter and Cmd+Enter send, Enter alone breaks the line, and a second Ctrl+Enter during a send does nothing', async (t) => {
  for (const chord of ['Control+Enter', 'Meta+Enter']) {
    await t.test(chord, async () => {
      posts.length = 0;
      // Hold the send until the test lets it go.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let arrived;
      const arrival = new Promise((resolve) => { arrived = resolve; });
      const handler = async (route) => {
        if (route.request().method() !== 'POST') return route.fallback();
        arrived();
        await held;
        return route.fallback();
      };
      await page.route(BASE + '/v1/turns', handler);
      try {
        await page.fill('#draft', 'line one ' + chord);
        await page.press('#draft', 'End');
        await page.press('#draft', 'Enter');
        await page.keyboard.type('line two');
        const text = await page.$eval('#draft', (d) => d.value);
        assert.equal(text, `line one ${chord}\nline two`);
        assert.deepEqual(posts, []);

        // Count the form's submissions: the first chord submits it, the later ones must not.
        await page.evaluate(() => {
          if (window.submits === undefined) {
            document.getElementById('compose').addEventListener('submit', () => { window.submits += 1; });
          }
          window.submits = 0;
        });
        await page.press('#draft', chord);
        await arrival;
        assert.equal(await page.$eval('#send', (b) => b.disabled), true);
        await page.press('#draft', chord);
        await page.press('#draft', 'Control+Enter');
        await page.waitForTimeout(300);
        assert.equal(posts.length, 1);
        assert.equal(await page.evaluate(() => window.submits), 1);
        assert.equal(await page.$eval('#draft', (d) => d.value), text);

        release();
        await waitFor(page, draftEmpty);
        assert.equal(posts.length, 1);
        assert.equal(JSON.parse(posts[0]).text, text);
        assert.equal((await room.turns()).filter((turn) => turn.text === text).length, 1);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'draft');
      } finally {
        release();
        await page.unroute(BASE + '/v1/turns', handler);
      }
    });
  }
});

test('a message of up to 48000 UTF-8 bytes is sent; one byte more is refused in the page', async (t) => {
  // Persian letters take two bytes each, the euro sign three; the blanks keep the lines short.
  const persian = 'سلام '.repeat(5332) + 'سلامها'; // 21334 letters and 5332 blanks
  const euros = '€ '.repeat(12000);
  const cases = [
    { name: '48001 bytes: Persian words and one ASCII letter', text: persian + 'a', sent: false },
    { name: '48001 bytes: 16000 three-byte characters and one ASCII letter', text: '€'.repeat(16000) + 'a', sent: false },
    { name: '48000 bytes: Persian words', text: persian, sent: true },
    { name: '48000 bytes: three-byte characters and blanks', text: euros, sent: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      assert.equal(Buffer.byteLength(c.text), c.sent ? 48000 : 48001);
      posts.length = 0;
      await page.fill('#draft', c.text);
      await page.click('#send');
      if (!c.sent) {
        await waitFor(page, errorIs, TEXTS.tooLong);
        assert.deepEqual(posts, []);
        assert.equal(await retryRecord(), null);
        assert.equal(await page.$eval('#draft', (d) => d.value), c.text);
        return;
      }
      await waitFor(page, draftEmpty, undefined, 10000);
      await waitFor(page, (text) => [...document.querySelectorAll('#log article.mine .bubble')].some((b) => b.textContent === text), c.text);
      assert.equal(posts.length, 1);
      const { pending } = await room.pending();
      assert.equal(pending.text, c.text);
      assert.equal(await textOf(page, '#error'), '');
      await room.answerAll();
    });
  }
});
