// The guest's page: joining, polling the turn list, sending, and code blocks in messages.
'use strict';

// Replaced by the build with the room's public host name.
const PUBLIC_HOST = '@ORVI_PUBLIC_HOST@';

const POLL_MS = 4000;
const FOLLOW_PX = 65;
const MAX_BYTES = 48000;
const URL_LIFETIME_MS = 15000;
const KEY_PATTERN = /^[a-f0-9]{64}$/;
const STORE = { key: 'orvi-key', draft: 'orvi-draft', retry: 'orvi-retry' };

// Texts the page shows.
const TEXTS = {
  noConnection: 'اتصال برقرار نشد. دوباره تلاش کن.',
  requestFailed: 'درخواست انجام نشد (',
  badInvite: 'لینک دعوت یا کد ورود را کامل وارد کن.',
  emptyLog: 'اولین پیام را بنویس تا گفت\u200cوگو شروع شود.',
  waiting: ' پیام در انتظار پاسخ',
  connected: 'متصل',
  you: 'شما',
  assistant: 'دستیار',
  reconnecting: 'اتصال قطع است؛ در حال تلاش دوباره',
  saveCode: 'ذخیرهٔ کد',
  formatHere: 'قالب\u200cبندی روی این دستگاه',
  putOutput: 'گذاشتن خروجی در پیام',
  formatHeading: 'خروجی قالب\u200cبندی Go روی دستگاه من',
  tooLong: 'پیام را به بخش\u200cهای کوچک\u200cتر تقسیم کن.',
};

// A fenced code block: an opening line of three backticks and a tag, the code, and a closing line of
// three backticks. Blanks are white space other than carriage return and line feed.
const FENCE = /^```([A-Za-z0-9_+-]*)[^\S\r\n]*\r?\n([\s\S]*?)^```[^\S\r\n]*\r?$/gm;

const EXTENSIONS = new Map([
  ['go', 'go'], ['python', 'py'], ['javascript', 'js'], ['json', 'json'], ['css', 'css'],
  ['html', 'html'], ['sql', 'sql'], ['rust', 'rs'], ['typescript', 'ts'],
]);

const timeFormat = new Intl.DateTimeFormat('fa-IR', { hour: '2-digit', minute: '2-digit' });
const countFormat = new Intl.NumberFormat('fa-IR');
const encoder = new TextEncoder();

const $ = (id) => document.getElementById(id);
const ui = {
  gate: $('gate'), join: $('join'), invite: $('invite'), getapp: $('getapp'), room: $('room'),
  status: $('status'), log: $('log'), compose: $('compose'), draft: $('draft'), send: $('send'),
  logout: $('logout'), error: $('error'),
};

const state = { key: '', revision: '', desktop: false, polling: false, retry: null };

// The page title as the markup gives it, and the replies noticed while the window lacked focus:
// `answered` holds the IDs of the answered turns already shown since the join (null before its first
// render), `unread` how many replies appeared while the window had no focus.
const TITLE = document.title;
const notice = { answered: null, unread: 0 };

function showError(message) {
  ui.error.textContent = message;
}

// --- Requests -------------------------------------------------------------------------------------

// Calls the page's own origin with the key; fails with a text the guest can read.
async function api(path, options = {}) {
  const headers = {
    Authorization: 'Bearer ' + state.key,
    'Content-Type': 'application/json',
    ...(options.headers || {}),
  };
  let res;
  try {
    res = await fetch(path, { ...options, headers });
  } catch {
    throw new Error(TEXTS.noConnection);
  }
  if ((res.status >= 200 && res.status <= 299) || res.status === 304) return res;
  let message = '';
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string') message = body.error;
  } catch {
    // not JSON: the fallback text below
  }
  throw new Error(message || TEXTS.requestFailed + res.status + ').');
}

async function probeDesktop() {
  try {
    const res = await fetch('/local/info');
    const body = await res.json();
    state.desktop = body !== null && typeof body === 'object' && body.desktop === true;
  } catch {
    state.desktop = false;
  }
}

// --- Joining and synchronising ---------------------------------------------------------------------

// The key in a bare key or an invite link to the public host, or null.
function keyFrom(value) {
  const text = value.trim();
  if (KEY_PATTERN.test(text)) return text;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const fragment = url.hash.slice(1);
  if (url.origin !== 'https://' + PUBLIC_HOST || !KEY_PATTERN.test(fragment)) return null;
  return fragment;
}

function readRetry() {
  try {
    const record = JSON.parse(sessionStorage.getItem(STORE.retry));
    if (record && typeof record.id === 'string' && typeof record.text === 'string') {
      return { id: record.id, text: record.text };
    }
  } catch {
    // nothing usable stored
  }
  return null;
}

async function join(value) {
  const key = keyFrom(value);
  if (key === null) throw new Error(TEXTS.badInvite);
  state.key = key;
  state.revision = '';
  notice.answered = null;
  try {
    await sync(true);
  } catch (err) {
    state.key = '';
    throw err;
  }
  sessionStorage.setItem(STORE.key, key);
  ui.invite.value = '';
  ui.draft.value = sessionStorage.getItem(STORE.draft) || '';
  state.retry = readRetry();
  ui.gate.hidden = true;
  ui.room.hidden = false;
  ui.logout.hidden = false;
  showError('');
  ui.draft.focus();
  scrollToEnd();
}

async function sync(force) {
  const key = state.key;
  const res = await api('/v1/turns', { headers: { 'If-None-Match': force ? '' : state.revision } });
  if (state.key !== key || res.status === 304) return;
  const turns = await res.json();
  if (state.key !== key) return;
  show(turns);
  state.revision = res.headers.get('ETag') || '';
}

async function poll() {
  if (!state.key || ui.room.hidden || state.polling || document.hidden) return;
  state.polling = true;
  try {
    await sync(false);
  } catch {
    ui.status.textContent = TEXTS.reconnecting;
    state.revision = '';
  } finally {
    state.polling = false;
  }
}

// --- Rendering -------------------------------------------------------------------------------------

function scrollToEnd() {
  ui.log.scrollTop = ui.log.scrollHeight;
}

function show(turns) {
  const log = ui.log;
  const follow = !log.firstChild || log.scrollHeight - log.scrollTop - log.clientHeight < FOLLOW_PX;
  const content = document.createDocumentFragment();
  if (turns.length === 0) {
    content.append(element('p', 'empty', TEXTS.emptyLog));
  }
  let waiting = 0;
  for (const turn of turns) {
    content.append(message('mine', TEXTS.you, turn.at, turn.text));
    if ('answered' in turn) {
      content.append(message('theirs', TEXTS.assistant, turn.answered, turn.reply));
    } else {
      waiting += 1;
    }
  }
  log.replaceChildren(content);
  if (follow) scrollToEnd();
  ui.status.textContent = waiting ? countFormat.format(waiting) + TEXTS.waiting : TEXTS.connected;
  noteReplies(turns);
}

// Counts the replies that a render shows for the first time since the join and, while the window has
// no focus, puts the running count in Persian digits in front of the title. The first render after a
// join only records what is there. An ID stays known while its turn is in the list, so an older answer
// rendered after a newer one does not count a reply twice.
function noteReplies(turns) {
  const known = notice.answered;
  const listed = new Set(turns.map((turn) => turn.id));
  const answered = new Set(known === null ? [] : [...known].filter((id) => listed.has(id)));
  let fresh = 0;
  for (const turn of turns) {
    if (!('answered' in turn) || answered.has(turn.id)) continue;
    answered.add(turn.id);
    fresh += 1;
  }
  notice.answered = answered;
  if (known === null || fresh === 0 || document.hasFocus()) return;
  notice.unread += fresh;
  document.title = '(' + countFormat.format(notice.unread) + ') ' + TITLE;
}

function clearNotice() {
  notice.unread = 0;
  document.title = TITLE;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function message(side, label, time, text) {
  const article = element('article', side);
  article.append(element('span', 'meta', label + ' \u00b7 ' + timeFormat.format(new Date(time))));
  const bubble = element('div', 'bubble');
  writeMessage(bubble, String(text ?? ''));
  article.append(bubble);
  return article;
}

// Splits a message text into plain pieces and fenced code blocks.
function splitMessage(text) {
  const pieces = [];
  let last = 0;
  for (const match of text.matchAll(FENCE)) {
    if (match.index > last) pieces.push({ plain: text.slice(last, match.index) });
    pieces.push({ tag: match[1].toLowerCase(), code: match[2] });
    last = match.index + match[0].length;
  }
  if (last < text.length) pieces.push({ plain: text.slice(last) });
  return pieces;
}

function writeMessage(bubble, text) {
  for (const piece of splitMessage(text)) {
    bubble.append('plain' in piece ? element('div', 'plain', piece.plain) : codeBlock(piece.tag, piece.code));
  }
}

function codeBlock(tag, code) {
  const box = element('div', 'codebox');
  const actions = element('div', 'actions');
  box.append(element('pre', '', code), actions);
  actions.append(action(TEXTS.saveCode, () => download(code, tag)));
  if (state.desktop && tag === 'go') {
    const result = element('div');
    actions.append(action(TEXTS.formatHere, () => formatCode(code, result)));
    box.append(result);
  }
  return box;
}

async function formatCode(code, result) {
  result.replaceChildren();
  let output;
  try {
    const res = await api('/local/format', {
      method: 'POST',
      headers: { 'X-Orvi-UI': '1' },
      body: JSON.stringify({ code }),
    });
    const body = await res.json();
    output = String(body.code);
  } catch (err) {
    output = err.message;
  }
  const row = element('div', 'actions');
  row.append(action(TEXTS.putOutput, () => {
    const draft = ui.draft;
    draft.value += (draft.value ? '\n\n' : '') + TEXTS.formatHeading + '\n' + output;
    draft.focus();
  }));
  result.append(element('pre', 'result', output), row);
}

function download(code, tag) {
  const blob = new Blob([code], { type: 'application/octet-stream' });
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = 'code.' + (EXTENSIONS.get(tag) || 'txt');
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), URL_LIFETIME_MS);
}

// A script-made button: disabled while its action runs; a failure goes to the error line.
function action(text, run) {
  const button = element('button', '', text);
  button.type = 'button';
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      await run();
    } catch (err) {
      showError(err.message);
    } finally {
      button.disabled = false;
    }
  });
  return button;
}

// --- Sending ---------------------------------------------------------------------------------------

// 32 lower-case hex digits of a random version-4 UUID.
function newTurnId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

async function send() {
  const text = ui.draft.value;
  if (!text.trim() || ui.send.disabled) return;
  if (encoder.encode(text).length > MAX_BYTES) {
    showError(TEXTS.tooLong);
    return;
  }
  if (!state.retry || state.retry.text !== text) state.retry = { id: newTurnId(), text };
  sessionStorage.setItem(STORE.retry, JSON.stringify(state.retry));
  ui.send.disabled = true;
  showError('');
  try {
    await api('/v1/turns', { method: 'POST', body: JSON.stringify(state.retry) });
    if (ui.draft.value === text) ui.draft.value = '';
    sessionStorage.setItem(STORE.draft, ui.draft.value);
    sessionStorage.removeItem(STORE.retry);
    state.retry = null;
    await sync(true);
    scrollToEnd();
  } catch (err) {
    showError(err.message);
  } finally {
    ui.send.disabled = false;
    ui.draft.focus();
  }
}

function logout() {
  state.key = '';
  state.revision = '';
  state.retry = null;
  notice.answered = null;
  clearNotice();
  for (const name of Object.values(STORE)) sessionStorage.removeItem(name);
  ui.log.replaceChildren();
  ui.draft.value = '';
  showError('');
  ui.gate.hidden = false;
  ui.room.hidden = true;
  ui.logout.hidden = true;
  ui.invite.focus();
}

// --- Start -----------------------------------------------------------------------------------------

ui.join.addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = event.submitter;
  if (button) button.disabled = true;
  try {
    await join(ui.invite.value);
  } catch (err) {
    showError(err.message);
  } finally {
    if (button) button.disabled = false;
  }
});

ui.compose.addEventListener('submit', (event) => {
  event.preventDefault();
  send();
});

ui.draft.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || !(event.ctrlKey || event.metaKey) || ui.send.disabled) return;
  event.preventDefault();
  ui.compose.requestSubmit();
});

ui.draft.addEventListener('input', () => sessionStorage.setItem(STORE.draft, ui.draft.value));
ui.logout.addEventListener('click', logout);
window.addEventListener('focus', clearNotice);

// A tab brought back to the front asks at once instead of waiting for the next tick; `poll` keeps its
// own guards.
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) poll();
});

async function start() {
  ui.getapp.hidden = location.origin !== 'https://' + PUBLIC_HOST;
  const fragment = location.hash.slice(1);
  if (fragment) history.replaceState(null, '', location.pathname);
  if (location.hostname === '127.0.0.1') await probeDesktop();
  const value = fragment || sessionStorage.getItem(STORE.key);
  if (!value) return;
  try {
    await join(value);
  } catch (err) {
    ui.invite.value = value;
    showError(err.message);
  }
}

setInterval(poll, POLL_MS);
start();
