// The SAN's health from one look at it: computers up and down, volumes
// running, stopped and degraded, capacity over all volumes, and the active
// problems, each with the page where it is dealt with.
import { number, text } from './api.js';
import { errorMessage, logsHref } from './errors.js';
import { bytes, clock } from './format.js';

const CONDITIONS = { FreeSpaceThreshold: 'low free space', ExceededSoftQuota: 'over a soft quota', FibreFailure: 'Fibre Channel events' };
// More computers with errors than this share one line of the summary.
export const ERRORS_APART = 3;
const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
const cut = (line, most = 120) => (line.length > most ? `${line.slice(0, most - 1)}…` : line);

// The volumes a controller may host, from its fsmlist text.
export function listedVolumes(properties) {
  return text(properties && properties.fsmlistContents).split('\n').map((l) => l.trim().split(/\s+/)[0])
    .filter((l) => l && !l.startsWith('#'));
}

// Used and free bytes of a volume from its sizes (TotalSize, RemainingSize),
// or null when its size is not known.
export function capacity(stats) {
  const total = number(stats && stats.TotalSize);
  const free = number(stats && stats.RemainingSize);
  if (!Number.isFinite(total) || total <= 0 || !Number.isFinite(free)) return null;
  const left = Math.min(Math.max(free, 0), total);
  return { total, free: left, used: total - left, percentUsed: Math.round((100 * (total - left)) / total) };
}

// The clients that have a volume mounted, from its FSM's client list.
export function mountedClients(clients) {
  return Array.isArray(clients) ? clients.filter((c) => c && text(c.Type) === 'MOUNT').length : 0;
}

// snapshot: { computers: [{ address, name, role, up, since, mismatch, fsmpm, listed, failing }],
//             volumes: [{ name, state, stats }],
//             errors: [{ name, path, lines: [{ time, text }] }] }
// failing: a computer's notification messages that reached nobody, by
// condition; errors: the error lines of each computer's log in the last hour.
// A running volume is degraded when fewer of the controllers that list it
// can stand by (they answer and their fsmpm runs) than list it.
export function summarize(snapshot) {
  const computers = snapshot.computers || [];
  const volumes = snapshot.volumes || [];
  const up = computers.filter((c) => c.up);
  const problems = [];
  for (const c of computers) {
    if (!c.up) {
      problems.push({ tone: 'bad', page: 'san', text: `${c.name || c.address} (${c.role ? c.role.toLowerCase() : 'role unknown'}) is unreachable${c.since ? ` since ${clock(c.since)}` : ''}` });
      continue;
    }
    if (c.mismatch) {
      problems.push({ tone: 'warn', page: 'san', text: `${c.name || c.address}: configuration mismatch (${c.mismatch})` });
    }
    const failing = Object.entries(c.failing || {}).filter(([, n]) => n > 0);
    if (failing.length) {
      const n = failing.reduce((sum, [, k]) => sum + k, 0);
      const about = failing.map(([k, m]) => `${CONDITIONS[k] || k}${m > 1 ? ` ×${m}` : ''}`).join(', ');
      problems.push({ tone: 'warn', page: 'notifications', text: `${c.name || c.address}: ${plural(n, 'notification')} (${about}) reached nobody and ${n === 1 ? 'waits' : 'wait'} to be tried again` });
    }
  }
  // Each computer's errors on a line of its own; many computers' on one,
  // which quotes the latest and leads to its log.
  const erring = (snapshot.errors || []).filter((log) => (log.lines || []).length);
  const last = (log) => log.lines[log.lines.length - 1];
  const quote = (line) => `at ${clock(line.time)}: ${cut(errorMessage(line.text))}`;
  if (erring.length > ERRORS_APART) {
    const latest = erring.reduce((a, b) => (last(b).time > last(a).time ? b : a));
    problems.push({ tone: 'warn', page: 'logs', href: logsHref(latest.path),
      text: `${erring.length} computers have error lines in their logs in the last hour (${erring.map((l) => `${l.name} ${l.lines.length}`).join(', ')}); the latest, on ${latest.name}, ${quote(last(latest))}` });
  } else {
    for (const log of erring) {
      problems.push({ tone: 'warn', page: 'logs', href: logsHref(log.path), text: `${log.name}: ${plural(log.lines.length, 'error line')} in its log in the last hour, the last ${quote(last(log))}` });
    }
  }
  let used = 0;
  let free = 0;
  const counts = { running: 0, stopped: 0, degraded: 0, unknown: 0 };
  for (const v of volumes) {
    const listing = computers.filter((c) => c.role === 'CONTROLLER' && (c.listed || []).includes(v.name));
    const standing = listing.filter((c) => c.up && c.fsmpm);
    if (v.state === 'RUNNING') {
      counts.running += 1;
      if (standing.length < listing.length) {
        counts.degraded += 1;
        const missing = listing.filter((c) => !standing.includes(c)).map((c) => c.name || c.address);
        problems.push({ tone: 'warn', page: 'volumes', text: `${v.name} is degraded: no standby on ${missing.join(', ')}` });
      }
    } else if (v.state === 'STOPPED') {
      counts.stopped += 1;
      problems.push({ tone: 'warn', page: 'volumes', text: `${v.name} is stopped` });
    } else {
      counts.unknown += 1;
      problems.push({ tone: 'bad', page: 'volumes', text: `${v.name}: state unknown${v.error ? ` (${v.error})` : ''}` });
    }
    const c = capacity(v.stats);
    if (c) { used += c.used; free += c.free; }
  }
  return {
    computersUp: up.length,
    computersDown: computers.length - up.length,
    volumes: counts,
    used,
    free,
    problems,
  };
}

export function describe(s) {
  const parts = [`${s.computersUp} computer${s.computersUp === 1 ? '' : 's'} up`];
  if (s.computersDown) parts.push(`${s.computersDown} down`);
  const v = s.volumes;
  parts.push(`${v.running} volume${v.running === 1 ? '' : 's'} running`);
  if (v.degraded) parts.push(`${v.degraded} degraded`);
  if (v.stopped) parts.push(`${v.stopped} stopped`);
  if (v.unknown) parts.push(`${v.unknown} unknown`);
  if (s.used + s.free > 0) parts.push(`${bytes(s.used)} used, ${bytes(s.free)} free`);
  return parts.join(' · ');
}
