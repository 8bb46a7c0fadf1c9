// The SAN read again every few seconds: its computers (the fan-out), its
// volumes and their sizes. A computer that stops answering keeps its last
// known name and role and the moment it was first missed.
import { command, failure, number, text } from './api.js';
import { errorPollSeconds, logsToWatch, takePiece } from './errors.js';
import { listedVolumes } from './health.js';
import { readPiece } from './pages/logs.js';

export const POLL_SECONDS = 3;

// A form field being edited, a confirmation open or an action running
// holds the refresh back, so nothing is redrawn under the administrator.
export function editing(doc = document) {
  const a = doc.activeElement;
  if (doc.querySelector('dialog[open]')) return true;
  return !!(a && a.closest && a.closest('#view') && /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName));
}

// One computer of a fan-out's reply, merged with what was known before.
export function computerOf(c, known, now) {
  const address = text(c.ipAddress);
  const p = c.properties && typeof c.properties === 'object' ? c.properties : null;
  const before = known.get(address) || {};
  if (c.sessionStatus || !p) {
    return {
      ...before, address, up: false,
      reason: text(c.sessionStatus) || 'not contacted (no credentials)',
      since: before.up === false && before.since ? before.since : now,
    };
  }
  const mismatch = number(p.errorCode) === 100030 ? text(p.errorMessage) || 'status 100030' : '';
  return {
    address, up: true, since: 0, reason: '',
    name: text(p.computerName) || text(p.hostName) || before.name || '',
    role: text(p.role) || before.role || '',
    fsmpm: p.fsmpmRunning === true || number(p.fsmpmRunning) > 0,
    listed: listedVolumes(p), mismatch, failing: failingOf(p.failingNotifications), properties: p, raw: c,
  };
}

// A computer's notification messages that reached nobody and wait to be
// tried again, by condition: { FreeSpaceThreshold: 2 } (only those waiting).
export function failingOf(counts) {
  const out = {};
  if (!counts || typeof counts !== 'object') return out;
  for (const [condition, n] of Object.entries(counts)) if (number(n) > 0) out[condition] = number(n);
  return out;
}

// The address a log address names ("file://ADDRESS/path"), "" for none.
function hostOf(path) {
  return (/^file:\/\/([^/]*)\//.exec(path) || [])[1] || '';
}

export function createLive(ctx) {
  const known = new Map();
  const listeners = new Set();
  const errorListeners = new Set();
  // Each watched log by its "file://" address: { name, role, path, offset, carry, lines }.
  const logs = new Map();
  let errorTimer = 0;
  let errorChain = null;
  let errorsRead = null;
  let timer = 0;
  let current = null;
  let queued = null;
  let generation = 0;
  async function read(credentials) {
    const mine = generation;
    live.started = Date.now();
    try {
      const request = { command: 'getComputersProperties' };
      if (credentials) request.computers = credentials;
      const [state, fan] = await Promise.all([
        command('keelhub_talmofss', { command: 'getState', variant: 'withDetails' }),
        command('keelhub_talmofss', request),
      ]);
      if (failure(state)) throw new Error(`getState: ${failure(state)}`);
      if (failure(fan)) throw new Error(`getComputersProperties: ${failure(fan)}`);
      const now = Date.now();
      const computers = (Array.isArray(fan.computers) ? fan.computers : []).map((c) => computerOf(c, known, now));
      for (const c of computers) known.set(c.address, c);
      const names = (Array.isArray(state.volumeNamesArray) ? state.volumeNamesArray : [])
        .map((v) => text(v && typeof v === 'object' ? v.name : v)).filter(Boolean);
      const summaries = new Map((Array.isArray(state.VolumeInfo) ? state.VolumeInfo : []).map((s) => [text(s.VolumeName), s]));
      const volumes = await Promise.all(names.map(async (name) => {
        const stats = summaries.get(name) || {};
        try {
          const r = await command('keelhub_talmovol', { command: 'getState', name });
          return { name, state: failure(r) ? '' : text(r.state), error: failure(r), stats };
        } catch (e) {
          return { name, state: '', error: e.message, stats };
        }
      }));
      if (mine !== generation) return; // logged out meanwhile
      ctx.state.volumes = names;
      ctx.state.computers = computers.map((c) => c.raw || { ipAddress: c.address, sessionStatus: c.reason });
      live.snapshot = { sanName: text(state.computerName), computers, volumes };
      live.updated = Date.now();
      live.error = '';
    } catch (e) {
      live.error = e.message;
    } finally {
      live.started = 0;
    }
    if (mine === generation) for (const fn of listeners) fn(live);
  }

  // The error lines of every answering computer's log since the last read
  // (the end of it the first time); one read at a time.
  async function readErrors() {
    const mine = generation;
    const paths = await command('keelhub_talmofss', { command: 'getLogPaths' });
    if (failure(paths) || mine !== generation) return;
    const down = new Set(((live.snapshot && live.snapshot.computers) || []).filter((c) => !c.up).map((c) => c.address));
    const watched = logsToWatch(paths);
    await Promise.all(watched.map(async (w) => {
      const before = logs.get(w.path) || { offset: -1, carry: '', lines: [] };
      // An unreachable computer would hold the read for its whole time-out.
      if (down.has(hostOf(w.path))) return;
      try {
        const piece = await readPiece('keelhub_talmofss', w.path, before.offset);
        if (mine !== generation) return;
        logs.set(w.path, { ...w, offset: piece.next, ...takePiece(before, piece.text, Date.now(), before.offset < 0) });
      } catch {
        // Kept as last read; the computer's own problem says why.
      }
    }));
    if (mine !== generation) return;
    const listed = new Set(watched.map((w) => w.path));
    for (const path of [...logs.keys()]) if (!listed.has(path)) logs.delete(path);
    const now = Date.now();
    live.errors = [...logs.values()].map((l) => ({ ...l, lines: takePiece(l, '', now, false).lines }))
      .filter((l) => l.lines.length).sort((a, b) => a.name.localeCompare(b.name, undefined, { numeric: true }));
    for (const fn of errorListeners) fn(live);
  }

  const live = {
    snapshot: null,
    errors: [],
    updated: 0,
    error: '',
    started: 0,
    on(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    // fn(live) after every read of the recent errors.
    onErrors(fn) { errorListeners.add(fn); return () => errorListeners.delete(fn); },
    readErrors() {
      errorsRead ||= readErrors().catch(() => {}).finally(() => { errorsRead = null; });
      return errorsRead;
    },
    // A read asked for while one runs comes after it, so what an action
    // changed is never overwritten by a read that began before it.
    poll(credentials) {
      if (current) {
        queued ||= current.then(() => { queued = null; return live.poll(credentials); });
        return queued;
      }
      current = read(credentials).finally(() => { current = null; });
      return current;
    },
    start() {
      clearInterval(timer);
      clearTimeout(errorTimer);
      timer = setInterval(() => { if (!editing() && !ctx.busy) live.poll().catch(() => {}); }, POLL_SECONDS * 1000);
      // The logs are read after the first view is drawn, then every few
      // seconds, in one chain that a later start or a stop ends.
      const chain = {};
      errorChain = chain;
      const next = (ms) => {
        errorTimer = setTimeout(async () => {
          await live.readErrors();
          if (errorChain === chain) next(errorPollSeconds(logs.size) * 1000);
        }, ms);
      };
      next(1500);
    },
    stop() {
      generation += 1;
      clearInterval(timer);
      clearTimeout(errorTimer);
      errorChain = null;
      timer = 0;
      errorTimer = 0;
      live.snapshot = null;
      live.errors = [];
      live.updated = 0;
      live.error = '';
      known.clear();
      logs.clear();
    },
  };
  return live;
}
