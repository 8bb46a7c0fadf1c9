// The recent errors of every computer for the health summary: the error
// lines of its keelhubd log (else of its system log) in the last hour, read
// through "getLogPaths" and "tailFile" as the Logs page reads them, so that
// the summary's link shows the very lines it counts.
//
// A line's time is the one it begins with (ISO 8601 as keelhubd writes its
// log, or "Jan 04 15:59:45" as syslog and the journal write, taken in this
// browser's time zone). In the first piece read, the end of the log, a line
// without a readable time is left out: its age is unknown. Lines that arrive
// later are new, so one without a time counts from when it was read.
import { isErrorLine } from './pages/logs.js';

export const ERROR_WINDOW_MS = 3600 * 1000;
export const ERROR_POLL_SECONDS = 10;

// Seconds between two reads of n computers' logs: every 10 s, and no more
// than two logs a second for a large SAN (each is a call the daemon forwards).
export function errorPollSeconds(n) {
  return Math.max(ERROR_POLL_SECONDS, Math.ceil(n / 2));
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// The time (ms since the epoch) a log line begins with, or null.
export function lineTime(line, now = Date.now()) {
  const iso = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:?\d\d)?)\s/.exec(line);
  if (iso) {
    const t = Date.parse(iso[1]);
    return Number.isNaN(t) ? null : t;
  }
  const old = /^([A-Z][a-z]{2}) +(\d{1,2}) (\d\d):(\d\d):(\d\d)\s/.exec(line);
  if (!old || !MONTHS.includes(old[1])) return null;
  const at = (year) => new Date(year, MONTHS.indexOf(old[1]), Number(old[2]), Number(old[3]), Number(old[4]), Number(old[5])).getTime();
  const year = new Date(now).getFullYear();
  // No year is written: a date ahead of now by more than a day is last year's.
  const t = at(year);
  return t > now + 86400 * 1000 ? at(year - 1) : t;
}

// The log of each computer that the summary reads, from the reply of
// "getLogPaths" ({"<kind>@<name>@<role>": address}): its keelhubd log where
// it lists one, else its system log; by name.
export function logsToWatch(paths) {
  const byName = new Map();
  for (const [key, value] of Object.entries(paths || {})) {
    const [kind, name, role] = key.split('@');
    if (typeof value !== 'string' || !name || !['keelhubdLog', 'talmoFSSLog'].includes(kind)) continue;
    const known = byName.get(name);
    if (!known || (kind === 'keelhubdLog' && known.kind !== 'keelhubdLog')) byName.set(name, { kind, name, role: role || '', path: value });
  }
  return [...byName.values()].sort((a, b) => a.name.localeCompare(b.name, undefined, { numeric: true }));
}

// A log's state after one more piece of it: { carry, lines: [{ time, text }] }
// with the error lines of the last hour, oldest first. first: the piece is
// the first one read (the end of the log), not what was written since.
// A line cut at the end of the piece waits in carry for the rest.
export function takePiece(state, piece, now, first) {
  const text = (state.carry || '') + piece;
  const cut = text.lastIndexOf('\n');
  const whole = cut < 0 ? '' : text.slice(0, cut);
  const carry = cut < 0 ? text : text.slice(cut + 1);
  const lines = (state.lines || []).slice();
  for (const line of whole ? whole.split('\n') : []) {
    if (!isErrorLine(line)) continue;
    const time = lineTime(line, now) ?? (first ? null : now);
    if (time !== null) lines.push({ time, text: line });
  }
  return { carry: carry.length > 64 * 1024 ? '' : carry, lines: lines.filter((l) => now - l.time <= ERROR_WINDOW_MS && l.time - now <= ERROR_WINDOW_MS) };
}

// A log line without what every line begins with (its time, the syslog
// host and program, "vorn: [pid/thread]"): what it says.
export function errorMessage(line) {
  return line
    .replace(/^\d{4}-\d\d-\d\dT\S+\s+/, '')
    .replace(/^[A-Z][a-z]{2} +\d{1,2} \d\d:\d\d:\d\d \S+ [^\s:]+: /, '')
    .replace(/^vorn: \[[^\]]*\]\s*/, '');
}

// logsHref: where the Logs page shows one log's error lines.
export function logsHref(path) {
  return `#/logs?log=${encodeURIComponent(path)}&errors=1`;
}
