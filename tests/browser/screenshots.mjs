// Makes the README's pictures of the page with the browser tests' Chromium, from a real room server and
// the desktop bridge in front of it: the gate, and a conversation with a Go code block and its format
// button, each at 1280x800 and 390x844. Needs 127.0.0.1:18742 free. From tests/browser:
//   ORVI_BIN=../../build/rel/orvi node screenshots.mjs [OUT_DIR]      (OUT_DIR defaults to ../../docs)
import { spawnSync } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BASE, joinWithKey, startBridge, startBrowser, startRoom, turnId, waitFor } from './harness.mjs';

const OUT = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'docs'));
const SIZES = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];

const QUESTION = 'سلام! تابعی در Go برای جمع یک برش؟';
const ANSWER = [
  'برای برش خالی صفر می‌دهد:',
  '```go',
  'func sum(xs []int) (total int) {',
  '\tfor _, x := range xs { total += x }',
  '\treturn total',
  '}',
  '```',
].join('\n');

async function shoot(page, name, size) {
  await page.setViewportSize(size);
  // The log follows its end only when it renders; after a resize, put it there as the guest would see it.
  await page.evaluate(() => {
    const log = document.getElementById('log');
    log.scrollTop = log.scrollHeight;
    document.activeElement?.blur();
  });
  const path = join(OUT, `${name}-${size.width}x${size.height}.png`);
  await page.screenshot({ path });
  return path;
}

// Shrinks a PNG losslessly when optipng is installed.
function optimise(path) {
  const run = spawnSync('optipng', ['-quiet', '-o2', '-strip', 'all', path], { stdio: 'inherit' });
  if (run.error && run.error.code !== 'ENOENT') throw run.error;
}

async function main() {
  await mkdir(OUT, { recursive: true });
  const room = await startRoom();
  let bridge;
  let browser;
  try {
    bridge = await startBridge();
    browser = await startBrowser(SIZES[0]);
    const { page } = browser;
    const made = [];

    await page.goto(BASE + '/');
    for (const size of SIZES) made.push(await shoot(page, 'gate', size));

    await room.post(turnId(1), QUESTION);
    await room.reply(turnId(1), ANSWER);
    await page.setViewportSize(SIZES[0]);
    await joinWithKey(page, room.guest, bridge.origin);
    await waitFor(page, () => document.querySelectorAll('.codebox button').length === 2);
    for (const size of SIZES) made.push(await shoot(page, 'conversation', size));
    browser.check();

    for (const path of made) {
      optimise(path);
      console.log(path);
    }
  } finally {
    await browser?.close();
    await bridge?.stop();
    await room.stop();
  }
}

await main();
