// Measures the time from `orvi reply` to the reply shown in the page, in the browser tests' Chromium
// with the tab visible: ROUNDS replies, each given at a random point of the page's 4 s poll cycle,
// timed from starting the command to the reply in the log. Prints each time and the median.
// Needs 127.0.0.1:18742 free. From tests/browser:  ORVI_BIN=../../build/rel/orvi node latency.mjs [ROUNDS]
import { spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { joinWithKey, startBrowser, startRoom, turnId, waitFor } from './harness.mjs';

const ROUNDS = Number(process.argv[2] ?? 20);
const POLL_MS = 4000;

// `orvi reply ID` with the text on standard input, for the room in `data`.
function reply(data, id, text) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.ORVI_BIN, ['reply', id], {
      env: { ...process.env, ORVI_DATA: data },
      stdio: ['pipe', 'ignore', 'inherit'],
    });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`orvi reply exited with ${code}`))));
    child.stdin.end(text);
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function main() {
  const room = await startRoom();
  let browser;
  try {
    browser = await startBrowser();
    const { page } = browser;
    await joinWithKey(page, room.guest);
    const times = [];
    for (let n = 1; n <= ROUNDS; n++) {
      await room.post(turnId(n), 'پرسش ' + n);
      await sleep(Math.random() * POLL_MS);
      const started = performance.now();
      await reply(room.data, turnId(n), 'پاسخ ' + n);
      await waitFor(page, (want) => document.querySelectorAll('#log article.theirs').length === want, n, 3 * POLL_MS);
      const ms = Math.round(performance.now() - started);
      times.push(ms);
      console.log(`reply ${n}: ${ms} ms`);
    }
    browser.check();
    console.log(`median of ${ROUNDS}: ${median(times)} ms (min ${Math.min(...times)}, max ${Math.max(...times)})`);
  } finally {
    await browser?.close();
    await room.stop();
  }
}

await main();
