// Logs of any computer of the SAN, followed as they grow.
import { command, failure, number, text } from '../api.js';
import { errorText, h } from '../dom.js';

const CHUNK = 64 * 1024;
const KEPT = 2 * 1024 * 1024;

// Whether a log line says an error.
export function isErrorLine(line) {
  return /\b(error|fail(ed|ure)?|fatal|panic|critical)\b/i.test(line);
}

// The lines of a log that a filter keeps: those holding the text (any case)
// and, with errors only, those that say an error.
export function filterLines(textValue, needle, errorsOnly) {
  const want = needle.trim().toLowerCase();
  if (!want && !errorsOnly) return textValue;
  return textValue.split('\n').filter((line) => (!want || line.toLowerCase().includes(want))
    && (!errorsOnly || isErrorLine(line))).join('\n');
}

// One piece of a log from offset (negative: its end first): { text, next },
// next being where the following read starts.
export async function readPiece(plugin, path, offset, name) {
  const request = { command: 'tailFile', path, offset, amount: CHUNK };
  if (name) request.name = name;
  const r = await command(plugin, request);
  if (failure(r)) throw new Error(failure(r));
  const more = text(r.tailContents);
  const next = number(r.offset);
  return { text: more, next: Number.isFinite(next) ? next : Math.max(offset, 0) + more.length };
}

// The log and filter a link asks for: #/logs?log=ADDRESS&errors=1.
export function linkedView(hash) {
  const query = new URLSearchParams((hash.split('?')[1]) || '');
  return { log: query.get('log') || '', errorsOnly: query.get('errors') === '1' };
}

export async function render(view, ctx) {
  const paths = [];
  const san = await command('keelhub_talmofss', { command: 'getLogPaths' });
  if (!failure(san)) for (const [k, v] of Object.entries(san)) paths.push({ label: k, plugin: 'keelhub_talmofss', path: text(v) });
  for (const name of ctx.state.volumes || []) {
    try {
      const r = await command('keelhub_talmovol', { command: 'getLogPaths', name });
      if (!failure(r)) for (const [k, v] of Object.entries(r)) if (k !== 'name') paths.push({ label: `${name}: ${k}`, plugin: 'keelhub_talmovol', path: text(v), name });
    } catch { /* a volume without logs */ }
  }
  const linked = linkedView(location.hash);
  const chosen = Math.max(0, paths.findIndex((p) => p.path === linked.log));
  const pick = h('select', { id: 'log' }, paths.map((p, i) => h('option', { value: i, selected: i === chosen }, p.label.replaceAll('@', ' · '))));
  const follow = h('input', { type: 'checkbox', id: 'follow', checked: true });
  const out = h('pre', { id: 'logtext' });
  const needle = h('input', { id: 'log-filter', type: 'search', placeholder: 'Filter lines', 'aria-label': 'Filter lines' });
  const errorsOnly = h('input', { type: 'checkbox', id: 'errors-only', checked: linked.errorsOnly });
  let whole = '';
  const show = () => {
    out.textContent = filterLines(whole, needle.value, errorsOnly.checked);
    out.scrollTop = out.scrollHeight;
  };
  needle.addEventListener('input', show);
  errorsOnly.addEventListener('change', show);
  const note = h('p', { role: 'status' });
  // A negative offset reads the end of the log first; each reply says where
  // the next read starts.
  let offset = -1;
  let generation = 0;
  const read = async (mine) => {
    const p = paths[Number(pick.value)];
    if (!p || mine !== generation) return;
    try {
      const piece = await readPiece(p.plugin, p.path, offset, p.name);
      if (mine !== generation) return;
      if (piece.text) {
        whole = (whole + piece.text).slice(-KEPT);
        show();
      }
      offset = piece.next;
      note.textContent = '';
    } catch (e) {
      note.textContent = errorText(e);
    }
  };
  const restart = () => {
    generation += 1;
    offset = -1;
    whole = '';
    out.textContent = '';
    out.dataset.path = paths[Number(pick.value)]?.path || '';
    read(generation);
  };
  pick.addEventListener('change', restart);
  const timer = setInterval(() => { if (follow.checked && view.isConnected) read(generation); }, 2000);
  ctx.onLeave(() => clearInterval(timer));
  view.replaceChildren(h('h1', {}, 'Logs'),
    paths.length ? h('div', { class: 'controls' }, h('label', {}, 'Log ', pick), h('label', {}, follow, ' follow'),
      h('label', {}, 'Filter ', needle), h('label', {}, errorsOnly, ' errors only'))
      : h('p', {}, failure(san) ? `No logs: ${failure(san)}` : 'No logs.'), note, out);
  out.dataset.path = paths[chosen]?.path || '';
  if (paths.length) await read(generation);
  view.dataset.ready = 'logs';
}
