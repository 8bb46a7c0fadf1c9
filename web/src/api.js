// The daemon's commands in JSON. The session ID lives in sessionStorage
// (this tab only) and travels in the session header, never in a cookie, so a
// request forged by another site carries no credentials.
const SESSION_KEY = 'keelhub.session';
const USER_KEY = 'keelhub.user';
const SESSION_HEADER = 'X-Keelhub-Session';

export class AuthError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind; // "CREDENTIALS_REFUSED", "SESSION_UNKNOWN", "NO_CREDENTIALS"
  }
}

export class UnavailableError extends Error {}

export const session = {
  get id() { return sessionStorage.getItem(SESSION_KEY) || ''; },
  get user() { return sessionStorage.getItem(USER_KEY) || ''; },
  set(id, user) { sessionStorage.setItem(SESSION_KEY, id); sessionStorage.setItem(USER_KEY, user); },
  clear() { sessionStorage.removeItem(SESSION_KEY); sessionStorage.removeItem(USER_KEY); },
};

const listeners = new Set();
// Called with an AuthError whenever the daemon refuses the session.
export function onRefused(fn) { listeners.add(fn); }

// JavaScript has one kind of number: a real the daemon wrote as "1.0" would
// go back as the integer 1. Such reals stay tagged ({"$real": 1}), as the
// daemon reads them.
function keepReals(key, value, context) {
  if (typeof value === 'number' && Number.isInteger(value) && context && /[.eE]/.test(context.source)) {
    return { $real: value };
  }
  return value;
}

async function post(path, body, headers = {}) {
  let response;
  try {
    response = await fetch(path, {
      method: 'POST',
      credentials: 'omit',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json', ...headers },
      body: body === undefined ? '' : JSON.stringify(body),
    });
  } catch {
    throw new Error('The computer does not answer (network error).');
  }
  let reply = {};
  const text = await response.text();
  try { reply = text ? JSON.parse(text, keepReals) : {}; } catch { reply = { error: 'BAD_REPLY', reason: text.slice(0, 200) }; }
  if (response.status === 401) {
    const kind = reply.authentication || 'CREDENTIALS_REFUSED';
    const message = kind === 'SESSION_UNKNOWN' ? 'Your session has expired or was ended. Please log in again.'
      : kind === 'NO_CREDENTIALS' ? 'Please log in.' : 'The user name or password was refused.';
    throw new AuthError(kind, message);
  }
  if (!response.ok) {
    throw new Error(`${reply.error || 'HTTP ' + response.status}${reply.reason ? ': ' + reply.reason : ''}`);
  }
  return { reply, response };
}

function basic(user, password) {
  const bytes = new TextEncoder().encode(`${user}:${password}`);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return 'Basic ' + btoa(binary);
}

export async function login(user, password) {
  const { reply, response } = await post('/login', undefined, { Authorization: basic(user, password) });
  const id = response.headers.get(SESSION_HEADER);
  if (!id) throw new Error('The computer granted no session.');
  session.set(id, reply.user || user);
  return reply.user || user;
}

export async function logout() {
  const id = session.id;
  session.clear();
  if (!id) return;
  try { await post('/logout', undefined, { [SESSION_HEADER]: id }); } catch { /* the session is gone here either way */ }
}

// One command; the reply, or an error. A command the plug-in does not know
// (yet) raises UnavailableError.
export async function command(plugin, request) {
  try {
    const { reply } = await post(`/commands/${plugin}`, request, { [SESSION_HEADER]: session.id });
    if (reply.error === 'UNEXPECTED_COMMAND') {
      throw new UnavailableError(`"${request.command}" is not available on this computer yet.`);
    }
    return reply;
  } catch (e) {
    if (e instanceof AuthError) {
      session.clear();
      for (const fn of listeners) fn(e);
    }
    throw e;
  }
}

// A reply whose "error" is set is a failure of the command itself.
export function failure(reply) {
  return reply && typeof reply.error === 'string' ? reply.error : '';
}

// Values of the JSON mapping for display.
export function text(v) {
  if (v === undefined || v === null) return '';
  if (typeof v === 'object' && !Array.isArray(v)) {
    if ('$date' in v) return new Date(v.$date).toLocaleString();
    if ('$integer' in v) return v.$integer;
    if ('$real' in v) return String(v.$real);
    if ('$data' in v) return `${Math.floor((v.$data.length * 3) / 4)} bytes`;
  }
  if (typeof v === 'boolean') return v ? 'yes' : 'no';
  return String(v);
}

export function number(v) {
  if (typeof v === 'number') return v;
  if (v && typeof v === 'object') {
    if ('$integer' in v) return Number(v.$integer);
    if ('$real' in v) return Number(v.$real);
    if ('$date' in v) return Date.parse(v.$date) / 1000;
  }
  if (typeof v === 'string' && v.trim() !== '' && !Number.isNaN(Number(v))) return Number(v);
  return NaN;
}
