// Shared pieces of the browser tests: a room server of our own on 127.0.0.1:18742, the operator's side
// spoken as plain HTTP, and one headless Chromium per test file that records page errors and CSP reports.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const BASE = 'http://127.0.0.1:18742';
export const PUBLIC_HOST = process.env.ORVI_PUBLIC_HOST || 'orvi.example';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // No name lookup leaves the machine; only the loopback address is reachable.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

async function answers(url) {
  try {
    const res = await fetch(url, { signal: AbortSignal.timeout(1000) });
    await res.arrayBuffer();
    return true;
  } catch {
    return false;
  }
}

// A 32-digit turn ID of our own choosing (the page makes its own).
export function turnId(n) {
  return n.toString(16).padStart(32, '0');
}

// Starts `orvi serve` (binary from env ORVI_BIN) on a fresh data directory; `serve` binds the port before it
// creates room.json, so a live child with that file is the server on the port. Other test runs on this
// machine use the same port: wait for it to be free, and start again if another server took it first.
async function spawnRoom(bin) {
  for (let attempt = 1; ; attempt++) {
    for (let i = 0; await answers(BASE + '/healthz'); i++) {
      assert.ok(i < 40, 'another server keeps 127.0.0.1:18742 busy');
      await sleep(500);
    }
    const data = await mkdtemp(join(tmpdir(), 'orvi-room-'));
    const child = spawn(bin, ['serve'], {
      env: { ...process.env, ORVI_DATA: data },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const proc = { child, data, stderr: '', exited: null };
    child.stderr.on('data', (chunk) => { proc.stderr += chunk; });
    proc.exit = new Promise((resolve) => child.on('exit', (code, signal) => {
      proc.exited = code ?? signal;
      resolve();
    }));
    for (let i = 0; proc.exited === null && i < 100; i++) {
      if (await answers(BASE + '/healthz') && existsSync(join(data, 'room.json'))) return proc;
      await sleep(100);
    }
    if (proc.exited === null) {
      process.kill(child.pid, 'SIGKILL');
      throw new Error('orvi serve did not answer on 127.0.0.1:18742 within 10 s');
    }
    await rm(data, { recursive: true, force: true });
    if (attempt >= 5) throw new Error(`orvi serve ended (${proc.exited}): ${proc.stderr}`);
  }
}

export async function startRoom() {
  const bin = process.env.ORVI_BIN;
  assert.ok(bin, 'set ORVI_BIN to the orvi executable to test');
  const proc = await spawnRoom(bin);
  const { child, data } = proc;
  const record = JSON.parse(await readFile(join(data, 'room.json'), 'utf8'));
  assert.match(record.guest, /^[a-f0-9]{64}$/);
  assert.match(record.operator, /^[a-f0-9]{64}$/);

  const call = async (path, key, body) => {
    const res = await fetch(BASE + path, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { Authorization: 'Bearer ' + key, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(5000),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  };
  const room = {
    guest: record.guest,
    operator: record.operator,
    data,
    turns: async () => (await call('/v1/turns', record.guest)).body,
    pending: async () => (await call('/ops/pending', record.operator)).body,
    post: (id, text) => call('/v1/turns', record.guest, { id, text }),
    reply: (id, text) => call('/ops/reply', record.operator, { id, text }),
    // Answers every waiting turn, so that the queue bound never gets in a test's way.
    async answerAll(text = 'ok') {
      for (let i = 0; i < 20; i++) {
        const { pending } = await room.pending();
        if (pending === null) return;
        assert.equal((await room.reply(pending.id, text)).status, 204);
      }
      throw new Error('turns still waiting after 20 answers');
    },
    async stop() {
      if (proc.exited === null) {
        process.kill(child.pid, 'SIGTERM');
        await Promise.race([proc.exit, sleep(3000)]);
        if (proc.exited === null) {
          process.kill(child.pid, 'SIGKILL');
          await Promise.race([proc.exit, sleep(3000)]);
        }
      }
      await rm(data, { recursive: true, force: true });
    },
  };
  return room;
}

// The desktop bridge's banner: the page address, then the line asking to keep the window open.
const BANNER = /^Orvi Chat: (http:\/\/127\.0\.0\.1:[1-9][0-9]*)\/ \nKeep this window open while chatting\.\n$/;

// Starts the desktop bridge (`orvi local-test`, binary from env ORVI_BIN) in front of the room server on
// 127.0.0.1:18742, without opening a browser of its own. Its port is the one the banner names.
export async function startBridge() {
  const bin = process.env.ORVI_BIN;
  assert.ok(bin, 'set ORVI_BIN to the orvi executable to test');
  const child = spawn(bin, ['local-test'], {
    env: { ...process.env, ORVI_NO_BROWSER: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const proc = { stdout: '', stderr: '', exited: null };
  child.stdout.on('data', (chunk) => { proc.stdout += chunk; });
  child.stderr.on('data', (chunk) => { proc.stderr += chunk; });
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    proc.exited = code ?? signal;
    resolve();
  }));
  const stop = async () => {
    for (const signal of ['SIGTERM', 'SIGKILL']) {
      if (proc.exited !== null) return;
      process.kill(child.pid, signal);
      await Promise.race([exit, sleep(3000)]);
    }
  };
  for (let i = 0; proc.exited === null && !BANNER.test(proc.stdout) && i < 100; i++) await sleep(100);
  const banner = BANNER.exec(proc.stdout);
  if (banner === null) {
    await stop();
    throw new Error(`no banner from orvi local-test (${proc.exited ?? 'running'}): ` +
      `${JSON.stringify(proc.stdout)} ${proc.stderr}`);
  }
  const origin = banner[1];
  return { origin, url: origin + '/', stop };
}

// Launches Chromium with a fresh profile. `check()` fails on any page error, Content-Security-Policy
// violation or dialog seen since the last check, and shows the browser console of that time.
export async function startBrowser(viewport = { width: 800, height: 700 }) {
  const profile = await mkdtemp(join(tmpdir(), 'orvi-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    acceptDownloads: true,
    args: CHROMIUM_ARGS,
  });
  let seen = [];
  const messages = []; // the console since the last check
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    }, true);
  });
  const watch = (page) => {
    page.on('pageerror', (err) => seen.push('page error: ' + err.message));
    page.on('console', (msg) => {
      messages.push(`${msg.type()}: ${msg.text()}`);
      if (/Content[- ]Security[- ]Policy|CSP violation/i.test(msg.text())) seen.push('console: ' + msg.text());
    });
    page.on('dialog', (dialog) => {
      seen.push('dialog: ' + dialog.message());
      dialog.dismiss().catch(() => {});
    });
  };
  for (const open of context.pages()) watch(open);
  context.on('page', watch);
  const page = context.pages()[0] ?? await context.newPage();
  return {
    context,
    page,
    check() {
      const found = seen;
      seen = [];
      const log = messages.splice(0);
      assert.deepEqual(found, [], 'browser console:\n' + log.join('\n'));
    },
    async newPage() {
      return context.newPage();
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page (on the room server, or on another origin such as the desktop bridge's) and joins
// with the guest key typed into the gate.
export async function joinWithKey(page, key, origin = BASE) {
  await page.goto(origin + '/');
  await page.fill('#invite', key);
  await page.click('#join button[type=submit]');
  await page.waitForSelector('#room:not([hidden])', { timeout: 5000 });
}

// The rendered conversation: per message its side, sender label and pieces of body.
export function readLog(page) {
  return page.$$eval('#log article', (articles) => articles.map((article) => ({
    side: article.className,
    meta: article.querySelector('.meta').textContent,
    pieces: [...article.querySelector('.bubble').children].map((node) => {
      if (node.matches('div.plain')) return { plain: node.textContent };
      if (node.matches('div.codebox')) {
        return {
          code: node.querySelector(':scope > pre').textContent,
          buttons: [...node.querySelectorAll('button')].map((b) => b.textContent),
        };
      }
      return { other: node.outerHTML };
    }),
  })));
}

// Waits for a condition on the page, bounded; `arg` is passed to the condition.
export async function waitFor(page, condition, arg, timeout = 5000) {
  await page.waitForFunction(condition, arg, { timeout, polling: 50 });
}

// Waits, bounded, for a condition on the test's side.
export async function until(condition, what, timeout = 5000) {
  for (const end = Date.now() + timeout; !(await condition());) {
    assert.ok(Date.now() < end, 'timed out waiting for ' + what);
    await sleep(25);
  }
}

export function textOf(page, selector) {
  return page.$eval(selector, (node) => node.textContent);
}

export function storage(page) {
  return page.evaluate(() => ({
    key: sessionStorage.getItem('orvi-key'),
    draft: sessionStorage.getItem('orvi-draft'),
    retry: sessionStorage.getItem('orvi-retry'),
  }));
}
