// The page on the desktop bridge (`orvi local-test`): turns relayed to the room server and back, the
// format button on Go code blocks, its result box and putting the result into the draft.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import {
  BASE, joinWithKey, readLog, startBridge, startBrowser, startRoom, textOf, turnId, until, waitFor,
} from './harness.mjs';
import { TEXTS } from './texts.mjs';

// A poll runs every 4 s; a change shows at the latest one interval after it, plus the request.
const POLL_WAIT = 9000;
const TURN_ID = /^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$/;

let room;
let bridge;
let browser;
let page;
let requests; // every URL the page asked for
let polls; // the page's GET /v1/turns on the bridge: If-None-Match sent, status and ETag received
let formats; // the page's POST /local/format: headers and body as sent

before(async () => {
  room = await startRoom();
  bridge = await startBridge();
  browser = await startBrowser();
  page = browser.page;
  requests = [];
  polls = [];
  formats = [];
  page.on('request', (req) => {
    requests.push(req.url());
    if (req.url() === bridge.origin + '/local/format') formats.push({ headers: req.headers(), body: req.postData() });
  });
  page.on('response', (res) => {
    const req = res.request();
    if (req.method() !== 'GET' || res.url() !== bridge.origin + '/v1/turns') return;
    polls.push({ sent: req.headers()['if-none-match'] ?? null, status: res.status(), etag: res.headers().etag });
  });
}, { timeout: 45000 });

after(async () => {
  await browser?.close();
  await bridge?.stop();
  await room?.stop();
});

afterEach(() => browser.check());

const SAVE = [TEXTS.saveCode];
const SAVE_AND_FORMAT = [TEXTS.saveCode, TEXTS.formatHere];
const plain = (text) => ({ plain: text });

const draftIs = (want) => document.getElementById('draft').value === want;
const statusIs = (want) => document.getElementById('status').textContent === want;
const waiting = (n) => new Intl.NumberFormat('fa-IR').format(n) + TEXTS.waiting;

// The room's current revision tag, asked of the room server itself.
async function roomTag() {
  const res = await fetch(BASE + '/v1/turns', {
    headers: { Authorization: 'Bearer ' + room.guest },
    signal: AbortSignal.timeout(5000),
  });
  await res.arrayBuffer();
  return res.headers.get('etag');
}

// Per code box of an article: its buttons and whether it has the (empty) box for a formatting result.
function boxesOf(article) {
  return article.locator('.codebox').evaluateAll((boxes) => boxes.map((box) => ({
    buttons: [...box.querySelectorAll(':scope > .actions > button')].map((b) => b.textContent),
    children: [...box.children].map((node) => node.tagName.toLowerCase() + (node.className ? '.' + node.className : '')),
  })));
}

test('on the bridge the page finds the desktop, its turns reach the room, and answers come back by polling', async () => {
  const info = page.waitForResponse(bridge.origin + '/local/info', { timeout: 5000 });
  await joinWithKey(page, room.guest, bridge.origin);
  assert.equal((await info).status(), 200);
  assert.equal(await page.$eval('#getapp', (p) => p.hidden), true);
  assert.equal(await textOf(page, '#log'), TEXTS.emptyLog);

  const text = 'از روی دسکتاپ:\n```go\nfunc main(){}\n```';
  await page.fill('#draft', text);
  await page.click('#send');
  await waitFor(page, draftIs, '');
  assert.equal(await textOf(page, '#error'), '');
  const turns = await room.turns();
  assert.equal(turns.length, 1);
  assert.equal(turns[0].text, text);
  assert.match(turns[0].id, TURN_ID);
  await waitFor(page, statusIs, waiting(1));

  assert.equal((await room.reply(turns[0].id, 'پاسخ از اتاق')).status, 204);
  await waitFor(page, statusIs, TEXTS.connected, POLL_WAIT);
  assert.deepEqual(await readLog(page).then((log) => log.map((m) => [m.side, m.pieces])), [
    ['mine', [plain('از روی دسکتاپ:\n'), { code: 'func main(){}\n', buttons: SAVE_AND_FORMAT }]],
    ['theirs', [plain('پاسخ از اتاق')]],
  ]);

  // The room's revision tag comes back through the relay and goes out again: an unchanged room costs a 304.
  const tag = await roomTag();
  assert.match(tag, /^"[0-9]+"$/);
  const seen = polls.length;
  await until(() => polls.length > seen, 'the next poll', POLL_WAIT);
  assert.deepEqual(polls[seen], { sent: tag, status: 304, etag: tag });

  for (const url of requests) assert.ok(url.startsWith(bridge.origin + '/'), url);
});

// Tags of code blocks, and whether the page on the bridge gives the block a format button.
const TAGS = [
  { tag: 'go', format: true },
  { tag: 'GO', format: true },
  { tag: 'Go', format: true },
  { tag: 'go2', format: false },
  { tag: 'golang', format: false },
  { tag: 'json', format: false },
  { tag: '', format: false },
];

test('only code blocks tagged go get the format button, and only on the bridge', async (t) => {
  const text = TAGS.map((c, i) => '```' + c.tag + '\n' + `// ${i}\n` + '```').join('\n');
  assert.equal((await room.post(turnId(10), 'tags')).status, 204);
  assert.equal((await room.reply(turnId(10), text)).status, 204);
  await page.reload();
  await waitFor(page, () => document.querySelectorAll('#log article').length === 4);

  const onBridge = await boxesOf(page.locator('#log article.theirs').last());
  assert.equal(onBridge.length, TAGS.length);
  for (const [i, c] of TAGS.entries()) {
    await t.test(`tag "${c.tag}" on the bridge`, () => {
      assert.deepEqual(onBridge[i], c.format
        ? { buttons: SAVE_AND_FORMAT, children: ['pre', 'div.actions', 'div'] }
        : { buttons: SAVE, children: ['pre', 'div.actions'] });
    });
  }

  await t.test('the same conversation on the room server has no format button', async () => {
    const direct = await browser.newPage();
    try {
      await joinWithKey(direct, room.guest);
      await waitFor(direct, () => document.querySelectorAll('#log article').length === 4);
      const boxes = await boxesOf(direct.locator('#log article'));
      assert.equal(boxes.length, 1 + TAGS.length);
      for (const box of boxes) assert.deepEqual(box, { buttons: SAVE, children: ['pre', 'div.actions'] });
    } finally {
      await direct.close();
    }
  });
});

// Go code blocks in one answer: the formatter's output for each (or the form of its error), and the draft
// before the output is put into it.
const FORMATS = [
  {
    name: 'a whole file',
    code: 'package main\nfunc main(){x:=1;_=x}\n',
    want: 'package main\n\nfunc main() { x := 1; _ = x }\n',
    draft: '',
  },
  {
    name: 'a file whose imports are sorted, with non-ASCII text',
    code: 'package main\nimport (\n"os"\n"fmt"\n)\n// سلام دنیا\nfunc main(){fmt.Println("€",os.Args)}\n',
    want: 'package main\n\nimport (\n\t"fmt"\n\t"os"\n)\n\n// سلام دنیا\nfunc main() { fmt.Println("€", os.Args) }\n',
    draft: 'این را ببین:',
  },
  {
    name: 'a list of statements',
    code: 'x:=1;y:=2\n',
    want: 'x := 1\ny := 2\n',
    draft: 'خط اول\n',
  },
  {
    name: 'an unbalanced brace: the error, from its line and column on',
    code: 'package main\nfunc main() {\n',
    error: /^2:\d+: \S/,
    draft: '',
  },
];

test('the format button shows the formatter\'s output or error, and puts it into the draft', async (t) => {
  const text = FORMATS.map((c) => 'بلوک:\n```go\n' + c.code + '```').join('\n');
  assert.equal((await room.post(turnId(20), 'format these')).status, 204);
  assert.equal((await room.reply(turnId(20), text)).status, 204);
  await page.reload();
  await waitFor(page, () => document.querySelectorAll('#log article').length === 6);
  const boxes = page.locator('#log article.theirs').last().locator('.codebox');
  assert.equal(await boxes.count(), FORMATS.length);

  let draft = '';
  for (const [i, c] of FORMATS.entries()) {
    await t.test(c.name, async () => {
      const box = boxes.nth(i);
      assert.equal(await box.locator(':scope > pre').textContent(), c.code);
      formats.length = 0;
      // A second click replaces the first result.
      for (let n = 0; n < 2; n++) {
        await box.getByRole('button', { name: TEXTS.formatHere }).click();
        await until(() => formats.length === n + 1, 'the format request');
        await waitFor(page, (node) => node.querySelector('pre.result') !== null
          && !node.querySelector('button:disabled'), await box.elementHandle());
      }
      for (const sent of formats) {
        assert.equal(sent.headers['x-orvi-ui'], '1');
        assert.deepEqual(JSON.parse(sent.body), { code: c.code });
      }
      const results = box.locator('pre.result');
      assert.equal(await results.count(), 1);
      const output = await results.textContent();
      if (c.error) assert.match(output, c.error);
      else assert.equal(output, c.want);
      assert.deepEqual(await box.locator(':scope > div:not(.actions) > .actions > button').allTextContents(), [TEXTS.putOutput]);
      assert.equal(await textOf(page, '#error'), '');

      await page.fill('#draft', c.draft);
      await box.getByRole('button', { name: TEXTS.putOutput }).click();
      draft = (c.draft ? c.draft + '\n\n' : '') + TEXTS.formatHeading + '\n' + output;
      await waitFor(page, draftIs, draft);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'draft');
    });
  }

  await t.test('the draft with the output is sent through the bridge as it stands', async () => {
    await page.click('#send');
    await waitFor(page, draftIs, '');
    assert.equal(await textOf(page, '#error'), '');
    const { pending } = await room.pending();
    assert.equal(pending.text, draft);
    await room.answerAll();
  });
});

test('with the room server gone, sends and polls fail with the bridge\'s word, and formatting still works', async () => {
  await room.stop();
  const text = 'وقتی اتاق نیست';
  await page.fill('#draft', text);
  await page.click('#send');
  await waitFor(page, (want) => document.getElementById('error').textContent === want, TEXTS.unreachable);
  assert.equal(await page.$eval('#draft', (d) => d.value), text);
  await waitFor(page, statusIs, TEXTS.reconnecting, POLL_WAIT);

  const box = page.locator('#log .codebox').filter({ has: page.locator(':scope > pre', { hasText: FORMATS[0].code }) });
  await box.getByRole('button', { name: TEXTS.formatHere }).click();
  await waitFor(page, (node) => node.querySelector('pre.result') !== null, await box.elementHandle());
  assert.equal(await box.locator('pre.result').textContent(), FORMATS[0].want);
});
