// The console's shell: login, the page bar, hash routes (#/san, ...), and the
// messages that say what went wrong (refused password, expired session,
// a computer that stopped answering).
import { AuthError, UnavailableError, command, login, logout, onRefused, session, text } from './api.js';
import { errorText, h } from './dom.js';
import * as san from './pages/san.js';
import * as volumes from './pages/volumes.js';
import * as luns from './pages/luns.js';
import * as history from './pages/history.js';
import * as logs from './pages/logs.js';
import * as settings from './pages/settings.js';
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
];

const $ = (id) => document.getElementById(id);
let loginForm;
let credentials = null;
let leaving = [];
const ctx = {
  admin: false,
  state: {},
  takeCredentials() { const c = credentials; credentials = null; return c; },
  onLeave(fn) { leaving.push(fn); },
};

function notice(message, tone = 'error') {
  const n = $('notice');
  n.textContent = message;
  n.className = tone;
  n.hidden = !message;
}

function showLogin(message = '') {
  for (const fn of leaving.splice(0)) fn();
  $('bar').hidden = true;
  $('view').replaceChildren(loginForm);
  delete $('view').dataset.ready;
  loginForm.hidden = false;
  $('login-message').textContent = message;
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

async function start() {
  loginForm = $('login');
  onRefused((e) => showLogin(e.message));
  $('logout').addEventListener('click', async () => {
    await logout();
    ctx.state = {};
    showLogin('You are logged out.');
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
    await route();
  } catch (e) {
    if (!(e instanceof AuthError)) notice(errorText(e));
  }
}

// Any failure to reach the computer while logged in is said at the top.
window.addEventListener('unhandledrejection', (e) => notice(errorText(e.reason)));

start();
