// Logs of any computer of the SAN, followed as they grow.
import { command, failure, number, text } from '../api.js';
import { errorText, h } from '../dom.js';

const CHUNK = 64 * 1024;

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
  const pick = h('select', { id: 'log' }, paths.map((p, i) => h('option', { value: i }, p.label.replaceAll('@', ' · '))));
  const follow = h('input', { type: 'checkbox', id: 'follow', checked: true });
  const out = h('pre', { id: 'logtext' });
  const note = h('p', { role: 'status' });
  // A negative offset reads the end of the log first; each reply says where
  // the next read starts.
  let offset = -1;
  let generation = 0;
  const read = async (mine) => {
    const p = paths[Number(pick.value)];
    if (!p || mine !== generation) return;
    try {
      const request = { command: 'tailFile', path: p.path, offset, amount: CHUNK };
      if (p.name) request.name = p.name;
      const r = await command(p.plugin, request);
      if (mine !== generation) return;
      if (failure(r)) throw new Error(failure(r));
      const more = text(r.tailContents);
      if (more) {
        out.append(more);
        out.scrollTop = out.scrollHeight;
      }
      const next = number(r.offset);
      offset = Number.isFinite(next) ? next : Math.max(offset, 0) + more.length;
      note.textContent = '';
    } catch (e) {
      note.textContent = errorText(e);
    }
  };
  const restart = () => {
    generation += 1;
    offset = -1;
    out.textContent = '';
    out.dataset.path = paths[Number(pick.value)]?.path || '';
    read(generation);
  };
  pick.addEventListener('change', restart);
  const timer = setInterval(() => { if (follow.checked && view.isConnected) read(generation); }, 2000);
  ctx.onLeave(() => clearInterval(timer));
  view.replaceChildren(h('h1', {}, 'Logs'),
    paths.length ? h('div', { class: 'controls' }, h('label', {}, 'Log ', pick), h('label', {}, follow, ' follow'))
      : h('p', {}, failure(san) ? `No logs: ${failure(san)}` : 'No logs.'), note, out);
  out.dataset.path = paths[0]?.path || '';
  if (paths.length) await read(generation);
  view.dataset.ready = 'logs';
}
