// Noticing replies sooner: a tab brought back to the front polls at once, and replies that arrive
// while the window has no focus are counted in front of the title. The 4 s timer, the tab's visibility
// and the window's focus are driven by the test, as a headless window cannot be hidden or blurred at
// will: the page's 4000 ms interval only runs when the test ticks it, `document.hidden` and
// `document.hasFocus()` answer what the test set, and changing them fires the events the browser would.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';
import { BASE, joinWithKey, startBrowser, startRoom, turnId, waitFor } from './harness.mjs';

// The markup's title, and a count of two in Persian digits as the title shows it.
const TITLE = 'Orvi | گفت\u200cوگوی توسعه';
const TWO = '(۲) ';

let room;
let browser;
let page;

before(async () => {
  room = await startRoom();
  browser = await startBrowser();
  page = browser.page;
  await browser.context.addInitScript(() => {
    const realInterval = window.setInterval;
    window.setInterval = (run, ms, ...rest) => {
      if (ms !== 4000) return realInterval(run, ms, ...rest);
      window.orviTick = run;
      return 0;
    };
    // Calls of fetch for the turn list, counted as they are made (a poll makes its call at once).
    const realFetch = window.fetch;
    window.orviListFetches = 0;
    window.fetch = (url, ...rest) => {
      if (url === '/v1/turns' && !(rest[0] && rest[0].method)) window.orviListFetches += 1;
      return realFetch(url, ...rest);
    };
    let hidden = false;
    let focused = true;
    Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
    Object.defineProperty(Document.prototype, 'visibilityState', {
      configurable: true, get: () => (hidden ? 'hidden' : 'visible'),
    });
    Document.prototype.hasFocus = () => focused;
    window.orviSetHidden = (value) => {
      hidden = value;
      document.dispatchEvent(new Event('visibilitychange'));
    };
    window.orviSetFocus = (value) => {
      focused = value;
      window.dispatchEvent(new Event(value ? 'focus' : 'blur'));
    };
  });
  await joinWithKey(page, room.guest);
}, { timeout: 45000 });

after(async () => {
  await browser?.close();
  await room?.stop();
});

afterEach(() => browser.check());

// Runs `step` in the page and returns how many turn-list requests it started right away.
const fetchesOf = (step) => page.evaluate((code) => {
  const before = window.orviListFetches;
  new Function(code)();
  return window.orviListFetches - before;
}, step);

const isPoll = (res) => res.url() === BASE + '/v1/turns' && res.request().method() === 'GET';

// One tick of the page's timer, and the answer to the poll it starts.
async function tick() {
  const answered = page.waitForResponse(isPoll, { timeout: 5000 });
  assert.equal(await fetchesOf('orviTick()'), 1, 'a tick polls');
  await answered;
}

const articles = (n) => document.querySelectorAll('#log article').length === n;
const titleIs = (want) => document.title === want;

test('a tab that becomes visible again polls at once; the guards against other polls hold', async () => {
  assert.equal(await page.title(), TITLE);
  assert.equal((await room.post(turnId(1), 'پرسش ۱')).status, 204);
  assert.equal((await room.reply(turnId(1), 'پاسخ ۱')).status, 204);
  assert.equal(await fetchesOf('orviSetHidden(true)'), 0);
  assert.equal(await fetchesOf('orviTick()'), 0, 'a tick in a hidden tab');
  assert.equal(await fetchesOf('orviSetHidden(false)'), 1);
  await waitFor(page, articles, 2);

  // Visible again while a poll is under way: no second poll beside it.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let handled;
  const hold = (route) => {
    handled = held.then(() => route.fallback());
    return handled;
  };
  await page.route(BASE + '/v1/turns', hold);
  try {
    assert.equal(await fetchesOf('orviTick()'), 1);
    assert.equal(await fetchesOf('orviSetHidden(true); orviSetHidden(false)'), 0, 'beside a running poll');
  } finally {
    release();
    await handled;
    await page.unroute(BASE + '/v1/turns', hold);
  }
  // Once that poll has ended, the next one runs.
  await waitFor(page, () => {
    const before = window.orviListFetches;
    window.orviSetHidden(true);
    window.orviSetHidden(false);
    return window.orviListFetches > before;
  });

  // Not joined: nothing to poll.
  await page.click('#logout');
  assert.equal(await fetchesOf('orviSetHidden(true); orviSetHidden(false)'), 0, 'at the gate');
});

test('replies shown while the window has no focus are counted in front of the title until focus or logout', async () => {
  await joinWithKey(page, room.guest);
  assert.equal(await page.title(), TITLE);
  let shown = (await room.turns()).length * 2;
  await waitFor(page, articles, shown);
  // Each step: the window's focus, turns the guest adds, turns answered, then one tick.
  const steps = [
    { name: 'a reply while focused', focus: true, post: [2], answer: [2], title: TITLE },
    { name: 'focus lost, a render without a reply', focus: false, post: [3, 4], answer: [], title: TITLE },
    { name: 'two replies in one render', focus: false, post: [], answer: [3, 4], title: TWO + TITLE },
    { name: 'a render without a new reply', focus: false, post: [5], answer: [], title: TWO + TITLE },
    { name: 'one more reply adds to the count', focus: false, post: [], answer: [5], title: '(۳) ' + TITLE },
    { name: 'focus back', focus: true, post: [], answer: [], title: TITLE },
    { name: 'focus lost again counts from one', focus: false, post: [6], answer: [6], title: '(۱) ' + TITLE },
  ];
  for (const step of steps) {
    await page.evaluate((focus) => { if (document.hasFocus() !== focus) window.orviSetFocus(focus); }, step.focus);
    for (const n of step.post) assert.equal((await room.post(turnId(n), 'پرسش ' + n)).status, 204);
    for (const n of step.answer) assert.equal((await room.reply(turnId(n), 'پاسخ ' + n)).status, 204);
    shown += step.post.length + step.answer.length;
    await tick();
    await waitFor(page, articles, shown);
    assert.equal(await page.title(), step.title, step.name);
  }

  await page.click('#logout');
  assert.equal(await page.title(), TITLE, 'after logout');

  // Joining while the window has no focus: the replies already there are not new.
  await page.evaluate(() => window.orviSetFocus(false));
  await page.fill('#invite', room.guest);
  await page.click('#join button[type=submit]');
  await waitFor(page, articles, shown);
  assert.equal(await page.title(), TITLE, 'after a join without focus');
  assert.equal((await room.post(turnId(7), 'پرسش ۷')).status, 204);
  assert.equal((await room.reply(turnId(7), 'پاسخ ۷')).status, 204);
  await tick();
  await waitFor(page, titleIs, '(۱) ' + TITLE);
  await page.evaluate(() => window.orviSetFocus(true));
  assert.equal(await page.title(), TITLE, 'after focus');
});
