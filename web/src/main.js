// The console's shell: login, the page bar, hash routes (#/san, ...), and the
// messages that say what went wrong (refused password, expired session,
// a computer that stopped answering).
import { AuthError, UnavailableError, command, login, logout, onRefused, session, text } from './api.js';
import { errorText, h } from './dom.js';
import { createLive, POLL_SECONDS } from './live.js';
import { describe, summarize } from './health.js';
import { ago, clock } from './format.js';
import * as san from './pages/san.js';
import * as volumes from './pages/volumes.js';
import * as luns from './pages/luns.js';
import * as history from './pages/history.js';
import * as logs from './pages/logs.js';
import * as settings from './pages/settings.js';
import * as newvolume from './pages/newvolume.js';
import * as notifications from './pages/notifications.js';
import './styles.css';

const PAGES = [
  // [route, title, module, administrators only]: outside the administrators
  // the daemon serves only "getLocalProperties".
  ['san', 'SAN', san, false],
  ['volumes', 'Volumes', volumes, true],
  ['luns', 'LUNs', luns, false],
  ['history', 'History', history, true],
  ['logs', 'Logs', logs, true],
  ['notifications', 'Notifications', notifications, true],
  ['settings', 'Settings', settings, true],
  ['newvolume', 'New volume', newvolume, true],
];

const $ = (id) => document.getElementById(id);
let loginForm;
let credentials = null;
let leaving = [];
const ctx = {
  admin: false,
  state: {},
  busy: 0,
  takeCredentials() { const c = credentials; credentials = null; return c; },
  onLeave(fn) { leaving.push(fn); },
  // fn(live) after every refresh while this page is shown.
  onRefresh(fn) { leaving.push(ctx.live.on(fn)); },
  // Runs an action with the refresh held back, then reads the state again.
  async act(fn) {
    ctx.busy += 1;
    try { return await fn(); } finally { ctx.busy -= 1; await ctx.live.poll().catch(() => {}); }
  },
};
ctx.live = createLive(ctx);

const PAGE_OF_PROBLEM = { san: '#/san', volumes: '#/volumes', notifications: '#/notifications', logs: '#/logs' };

function drawHealth(live) {
  const s = live.snapshot && { ...live.snapshot, errors: live.errors };
  if (s && s.sanName) {
    $('san-name').textContent = `Vorn SAN ${s.sanName}`;
    document.title = `${s.sanName} · Vorn SAN console`;
  }
  if (!ctx.admin || !s) return;
  const summary = summarize(s);
  $('health-line').textContent = describe(summary);
  $('health').className = summary.problems.some((p) => p.tone === 'bad') ? 'bad' : summary.problems.length ? 'warn' : 'good';
  $('problems').replaceChildren(...summary.problems.map((p) => h('li', { class: p.tone }, h('a', { href: p.href || PAGE_OF_PROBLEM[p.page] }, p.text))));
  $('health').hidden = false;
}

// "updated 3 s ago", or since when nothing could be read.
function drawUpdated() {
  const live = ctx.live;
  const el = $('updated');
  if (!live.updated) { el.textContent = ''; return; }
  const late = Date.now() - live.updated > 3 * POLL_SECONDS * 1000;
  el.className = live.error || late ? 'warn' : 'muted';
  el.textContent = live.error ? `not updated since ${clock(live.updated)}: ${live.error}`
    : `updated ${ago(live.updated)}${live.started && Date.now() - live.started > 4000 ? ` (waiting ${Math.round((Date.now() - live.started) / 1000)} s for every computer to answer)` : ''}`;
}

function notice(message, tone = 'error') {
  const n = $('notice');
  n.textContent = message;
  n.className = tone;
  n.hidden = !message;
}

function showLogin(message = '', tone = 'error') {
  for (const fn of leaving.splice(0)) fn();
  ctx.live.stop();
  $('bar').hidden = true;
  $('health').hidden = true;
  $('san-name').textContent = 'Vorn SAN';
  $('view').replaceChildren(loginForm);
  delete $('view').dataset.ready;
  loginForm.hidden = false;
  $('login-message').textContent = message;
  $('login-message').className = message ? tone : '';
  loginForm.querySelector('[name=password]').value = '';
  loginForm.querySelector('[name=user]').focus();
}

function drawBar() {
  $('nav').replaceChildren(...PAGES.filter(([, , , adminOnly]) => ctx.admin || !adminOnly)
    .map(([id, label]) => h('a', { href: `#/${id}`, id: `nav-${id}` }, label)));
  $('who').textContent = `${session.user}${ctx.admin ? ' (administrator)' : ''}`;
  $('bar').hidden = false;
}

async function learnRights() {
  // Both at once; the state is refused outside the administrators.
  const [local, state] = await Promise.all([
    command('keelhub_talmofss', { command: 'getLocalProperties' }),
    command('keelhub_talmofss', { command: 'getState', variant: 'withDetails' }).catch((e) => {
      if (e instanceof AuthError) throw e;
      return {};
    }),
  ]);
  ctx.admin = !!local.properties && local.properties.unprivilegedReply === false;
  try {
    ctx.state.volumes = (Array.isArray(state.volumeNamesArray) ? state.volumeNamesArray : []).map((v) => text(v && typeof v === 'object' ? v.name : v)).filter(Boolean);
    const addresses = Array.isArray(state.discoveredIPAddressesArray) ? state.discoveredIPAddressesArray : [];
    return addresses.map((a) => text(typeof a === 'object' ? a.ipAddress : a)).filter(Boolean);
  } catch {
    return [];
  }
}

async function route() {
  if (!session.id) return showLogin();
  for (const fn of leaving.splice(0)) fn();
  const id = (location.hash.match(/^#\/(\w+)/) || [])[1] || 'san';
  const page = PAGES.find(([p, , , adminOnly]) => p === id && (ctx.admin || !adminOnly)) || PAGES[0];
  document.querySelectorAll('#nav a').forEach((a) => a.classList.toggle('current', a.id === `nav-${page[0]}`));
  const view = $('view');
  delete view.dataset.ready;
  view.replaceChildren(h('p', { class: 'progress busy' }, `Loading ${page[1]}…`));
  try {
    await page[2].render(view, ctx);
    notice('');
  } catch (e) {
    if (e instanceof AuthError) return; // onRefused shows the login
    view.replaceChildren(h('h1', {}, page[1]),
      h('p', { class: e instanceof UnavailableError ? 'warn' : 'error', role: 'alert' }, errorText(e)));
    view.dataset.ready = 'error';
  }
}

async function startLive(given) {
  if (!ctx.admin) return;
  await ctx.live.poll(given);
  ctx.live.start();
}

async function start() {
  ctx.live.on(drawHealth);
  ctx.live.onErrors(drawHealth);
  setInterval(drawUpdated, 1000);
  loginForm = $('login');
  onRefused((e) => showLogin(e.message));
  $('logout').addEventListener('click', async () => {
    await logout();
    ctx.state = {};
    showLogin('You are logged out.', 'info');
  });
  loginForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const form = new FormData(loginForm);
    const user = String(form.get('user'));
    const password = String(form.get('password'));
    $('login-message').textContent = 'Logging in…';
    try {
      const who = await login(user, password);
      const addresses = await learnRights();
      // The password goes once to every computer of the SAN, whose sessions
      // the daemon keeps; the page forgets it now.
      credentials = addresses.map((ipAddress) => ({ ipAddress, userName: who, password }));
      loginForm.hidden = true;
      drawBar();
      await startLive(credentials);
      credentials = null;
      if (location.hash.startsWith('#/san') || !location.hash) await route(); else location.hash = '#/san';
    } catch (e) {
      $('login-message').textContent = errorText(e);
    }
  });
  window.addEventListener('hashchange', route);
  window.addEventListener('offline', () => notice('This browser is offline.'));
  if (!session.id) return showLogin();
  try {
    await learnRights();
    drawBar();
    await startLive(null);
    await route();
  } catch (e) {
    if (!(e instanceof AuthError)) notice(errorText(e));
  }
}

// Any failure to reach the computer while logged in is said at the top.
window.addEventListener('unhandledrejection', (e) => notice(errorText(e.reason)));

start();
