// How messages look: plain pieces and fenced code blocks, saving code as a file, markup shown as text,
// the page on the room server without the desktop features, and the narrow-screen layout.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, afterEach, before, test } from 'node:test';
import { BASE, joinWithKey, readLog, startBrowser, startRoom, turnId, waitFor } from './harness.mjs';
import { TEXTS } from './texts.mjs';

let room;
let browser;
let page;
let requests; // every URL the page asked for

before(async () => {
  room = await startRoom();
  browser = await startBrowser();
  page = browser.page;
  requests = [];
  page.on('request', (req) => requests.push(req.url()));
}, { timeout: 45000 });

after(async () => {
  await browser?.close();
  await room?.stop();
});

afterEach(() => browser.check());

const SAVE = [TEXTS.saveCode];
const plain = (text) => ({ plain: text });
const code = (text) => ({ code: text, buttons: SAVE });

// Message text, and the pieces the page shows for it.
const SPLITS = [
  { name: 'a go block with text before and after', text: 'before\n```go\nx\n```\nafter', want: [plain('before\n'), code('x\n'), plain('\nafter')] },
  { name: 'a block alone', text: '```go\nfunc main() {}\n```', want: [code('func main() {}\n')] },
  { name: 'an empty block', text: '```\n```', want: [code('')] },
  { name: 'an opening line without a closing line', text: 'a\n```go\nx\ny', want: [plain('a\n```go\nx\ny')] },
  { name: 'two blocks separated by one line break', text: '```a\n1\n```\n```b\n2\n```', want: [code('1\n'), plain('\n'), code('2\n')] },
  { name: 'four backticks do not open a block', text: '````\nx\n````', want: [plain('````\nx\n````')] },
  { name: 'four backticks do not close a block', text: '```go\nx\n````\ny\n```', want: [code('x\n````\ny\n')] },
  { name: 'three backticks and a tag do not close a block', text: '```go\nx\n```js\ny\n```', want: [code('x\n```js\ny\n')] },
  { name: 'CRLF line endings', text: 'p\r\n```go\r\nx\r\ny\r\n```\r\nq', want: [plain('p\r\n'), code('x\r\ny\r\n'), plain('\nq')] },
  { name: 'a tag of letters, digits, + - _', text: '```c++_x-9\nx\n```', want: [code('x\n')] },
  { name: 'a tag followed by blanks', text: '```go \t\nx\n```', want: [code('x\n')] },
  { name: 'a tag followed by other text is no opening line', text: '```go run\nx\n```', want: [plain('```go run\nx\n```')] },
  { name: 'an upper-case tag', text: '```GO\nx\n```', want: [code('x\n')] },
  { name: 'a closing line with trailing blanks', text: '```go\nx\n```  \t\nafter', want: [code('x\n'), plain('\nafter')] },
  { name: 'a tag go2', text: '```go2\nx\n```', want: [code('x\n')] },
  { name: 'an indented opening line', text: ' ```go\nx\n```', want: [plain(' ```go\nx\n```')] },
  { name: 'a line separator starts a line', text: 'a\u2028```go\nx\n```', want: [plain('a\u2028'), code('x\n')] },
  { name: 'text only, with blanks kept', text: '  سلام\n\n  world  ', want: [plain('  سلام\n\n  world  ')] },
];

// Code blocks in one answer, each saved under a name from its tag.
const SAVES = [
  { tag: 'go', file: 'code.go', code: 'package main\n\n// سلام\nfunc main() {}\n' },
  { tag: 'GO', file: 'code.go', code: 'package upper\n' },
  { tag: 'JSON', file: 'code.json', code: '{"a": "ب"}\r\n' },
  { tag: 'json', file: 'code.json', code: '[]\n' },
  { tag: 'python', file: 'code.py', code: 'print("x")\n' },
  { tag: 'rust', file: 'code.rs', code: 'fn main() {}\n' },
  { tag: 'js', file: 'code.txt', code: 'let a = 1;\n' },
  { tag: 'py', file: 'code.txt', code: 'pass\n' },
  { tag: '', file: 'code.txt', code: '\tno tag, € and ک\n' },
  { tag: 'go2', file: 'code.txt', code: 'x\n' },
];

test('the room server page: no download paragraph, no desktop features, only its own origin asked', async () => {
  const info = page.waitForResponse(BASE + '/local/info', { timeout: 5000 });
  await joinWithKey(page, room.guest);
  assert.equal((await info).status(), 404);
  const got = await page.evaluate(() => ({
    getapp: document.getElementById('getapp').hidden,
    getappShown: getComputedStyle(document.getElementById('getapp')).display !== 'none',
  }));
  assert.deepEqual(got, { getapp: true, getappShown: false });
  await page.click('#logout');
  // The hidden logout button takes no room in the header's row.
  assert.equal(await page.$eval('#logout', (b) => b.getBoundingClientRect().width), 0);
  for (const url of requests) assert.ok(url.startsWith(BASE + '/') || url.startsWith('blob:'), url);
});

test('message texts are split into plain pieces and code blocks', async (t) => {
  for (const [i, c] of SPLITS.entries()) {
    assert.equal((await room.post(turnId(100 + i), `case ${i}`)).status, 204);
    assert.equal((await room.reply(turnId(100 + i), c.text)).status, 204);
  }
  // One block sent from the page as the guest's own message.
  await joinWithKey(page, room.guest);
  await page.fill('#draft', 'mine:\n```go\nx := 1\n```');
  await page.click('#send');
  await waitFor(page, () => document.getElementById('draft').value === '');
  await room.answerAll();
  await page.reload();
  await waitFor(page, (n) => document.querySelectorAll('#log article').length === n, 2 * SPLITS.length + 2);

  const log = await readLog(page);
  for (const [i, c] of SPLITS.entries()) {
    await t.test(c.name, () => {
      const at = log.findIndex((m) => m.side === 'mine' && m.pieces[0]?.plain === `case ${i}`);
      assert.equal(log[at + 1].side, 'theirs');
      assert.deepEqual(log[at + 1].pieces, c.want);
    });
  }
  await t.test('the guest\'s own message', () => {
    const mine = log.find((m) => m.pieces[0]?.plain === 'mine:\n');
    assert.equal(mine.side, 'mine');
    assert.deepEqual(mine.pieces, [plain('mine:\n'), code('x := 1\n')]);
  });
  assert.equal(await page.evaluate((text) => document.body.textContent.includes(text), TEXTS.formatHere), false);
});

test('the save button downloads exactly the code, named after the tag', async (t) => {
  const text = SAVES.map((s) => '```' + s.tag + '\n' + s.code + '```').join('\n');
  assert.equal((await room.post(turnId(200), 'save these')).status, 204);
  assert.equal((await room.reply(turnId(200), text)).status, 204);
  await page.reload();
  await waitFor(page, () => [...document.querySelectorAll('#log article.mine')].some((m) => m.textContent.endsWith('save these')));
  const boxes = page.locator('#log article.theirs').last().locator('.codebox');
  assert.equal(await boxes.count(), SAVES.length);
  for (const [i, s] of SAVES.entries()) {
    await t.test(`tag "${s.tag}" saves as ${s.file}`, async () => {
      const box = boxes.nth(i);
      assert.equal(await box.locator('pre').textContent(), s.code);
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: 5000 }),
        box.getByRole('button', { name: TEXTS.saveCode }).click(),
      ]);
      assert.equal(download.suggestedFilename(), s.file);
      assert.deepEqual(await readFile(await download.path()), Buffer.from(s.code, 'utf8'));
    });
  }
});

test('markup in messages is shown as text, never made into elements', async () => {
  const guest = '<img src=x onerror=alert(1)> and <b>bold</b> <script>alert(2)</script>';
  const answer = '<b>answer</b><img src="/x" onerror="alert(3)">\n```html\n<script>alert(4)</script>\n```';
  await page.fill('#draft', guest);
  await page.click('#send');
  await waitFor(page, () => document.getElementById('draft').value === '');
  const { pending } = await room.pending();
  assert.equal((await room.reply(pending.id, answer)).status, 204);
  await page.reload();
  await waitFor(page, (text) => [...document.querySelectorAll('#log .plain')].some((p) => p.textContent === text), guest);
  const log = await readLog(page);
  assert.deepEqual(log.at(-2).pieces, [plain(guest)]);
  assert.deepEqual(log.at(-1).pieces, [plain('<b>answer</b><img src="/x" onerror="alert(3)">\n'), code('<script>alert(4)</script>\n')]);
  assert.equal(await page.$$eval('#log img, #log b, #log script', (nodes) => nodes.length), 0);
  assert.deepEqual(requests.filter((url) => /\/x$/.test(url)), []);
});

test('narrow and wide screens: message width, log height and column padding', async (t) => {
  const wide = 'wide '.repeat(300).trim();
  assert.equal((await room.post(turnId(300), wide)).status, 204);
  await page.reload();
  await waitFor(page, (text) => [...document.querySelectorAll('#log article.mine')].some((a) => a.textContent.includes(text)), wide);
  const cases = [
    { width: 600, height: 1000, share: 0.96, log: 480, padding: '15px' },
    { width: 601, height: 1000, share: 0.88, log: 550, padding: '32px' },
    { width: 601, height: 1200, share: 0.88, log: 620, padding: '32px' },
    { width: 320, height: 400, share: 0.96, log: 220, padding: '15px' },
  ];
  try {
    for (const c of cases) {
      await t.test(`${c.width}x${c.height}`, async () => {
        await page.setViewportSize({ width: c.width, height: c.height });
        const got = await page.evaluate((text) => {
          const log = document.getElementById('log');
          const article = [...log.querySelectorAll('article.mine')].find((a) => a.textContent.includes(text));
          const logStyle = getComputedStyle(log);
          const inner = log.clientWidth - parseFloat(logStyle.paddingLeft) - parseFloat(logStyle.paddingRight);
          const main = getComputedStyle(document.querySelector('main'));
          return {
            share: article.getBoundingClientRect().width / inner,
            log: log.getBoundingClientRect().height,
            padding: [main.paddingLeft, main.paddingRight],
          };
        }, wide);
        assert.ok(Math.abs(got.share - c.share) < 0.003, `message share ${got.share}, want ${c.share}`);
        assert.ok(Math.abs(got.log - c.log) < 0.6, `log height ${got.log}, want ${c.log}`);
        assert.deepEqual(got.padding, [c.padding, c.padding]);
      });
    }
  } finally {
    await page.setViewportSize({ width: 800, height: 700 });
  }
  await room.answerAll();
});
