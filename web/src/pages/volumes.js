// Volumes: state, active controller, free space and clients; start, stop
// and restart for administrators.
import { command, failure, number, text } from '../api.js';
import { errorText, h, progress, table } from '../dom.js';

function freeSpace(info) {
  const stats = (info && info.VolumeStats) || {};
  const free = number(stats.FreeBlocks ?? stats.freeBlocks);
  const total = number(stats.TotalBlocks ?? stats.totalBlocks);
  if (Number.isNaN(free)) return '';
  return Number.isNaN(total) || total <= 0 ? `${free} blocks` : `${Math.round((100 * free) / total)}% free`;
}

async function volumeNames() {
  const reply = await command('keelhub_talmofss', { command: 'getState', variant: 'withDetails' });
  if (failure(reply)) throw new Error(failure(reply));
  return (Array.isArray(reply.volumeNamesArray) ? reply.volumeNamesArray : []).map((v) => text(v && typeof v === 'object' ? v.name : v)).filter(Boolean);
}

async function detailed(name) {
  return command('keelhub_talmovol', { command: 'getState', name, variant: 'withDetails' });
}

function row(name, reply, ctx, refresh) {
  const info = reply.volumeInfo || {};
  const clients = Array.isArray(info.Clients) ? info.Clients.length : '';
  const cells = [
    h('td', {}, name),
    h('td', { class: `state ${reply.state === 'RUNNING' ? 'good' : 'warn'}` }, failure(reply) || reply.state || '?'),
    h('td', {}, reply.hostComputerName || reply.hostIPAddress || ''),
    h('td', {}, freeSpace(info)),
    h('td', {}, String(clients)),
  ];
  const tr = h('tr', { class: 'volume', dataset: { name } }, cells);
  if (ctx.admin) {
    const actions = h('td', { class: 'actions' });
    const status = progress(actions);
    for (const [label, state, doing] of [['Start', 'START', 'Starting'], ['Stop', 'STOP', 'Stopping'],
      ['Restart', 'RESTART', 'Restarting']]) {
      actions.prepend(h('button', {
        type: 'button',
        onclick: async () => {
          tr.querySelectorAll('button').forEach((b) => { b.disabled = true; });
          status.busy(`${doing} ${name}…`);
          try {
            const r = await command('keelhub_talmovol', { command: 'setState', name, state, variant: 'withDetails' });
            if (failure(r)) throw new Error(failure(r));
            const s = number(r.status);
            if (s === 100049) status.failed(`${name} is being updated; its state was not changed.`);
            else if (s) status.failed(`${label} of ${name} ended with status ${s}; it is ${r.state}.`);
            else status.done(`${name} is ${r.state}.`);
            await refresh(name, tr, status);
          } catch (e) {
            status.failed(`${label} of ${name} failed: ${errorText(e)}`);
          } finally {
            tr.querySelectorAll('button').forEach((b) => { b.disabled = false; });
          }
        },
      }, label));
    }
    tr.append(actions);
  }
  return tr;
}

export async function render(view, ctx) {
  const names = await volumeNames();
  const body = h('tbody');
  const refresh = async (name, old) => {
    const reply = await detailed(name);
    const fresh = row(name, reply, ctx, refresh);
    // The outcome line stays with the row.
    const line = old && old.querySelector('.progress');
    if (line) fresh.querySelector('.actions')?.replaceChild(line, fresh.querySelector('.progress'));
    if (old) old.replaceWith(fresh); else body.append(fresh);
  };
  const heads = ['Volume', 'State', 'Active controller', 'Free space', 'Clients'];
  if (ctx.admin) heads.push('');
  view.replaceChildren(h('h1', {}, 'Volumes'),
    names.length ? h('table', { id: 'volumes' }, h('thead', {}, h('tr', {}, heads.map((x) => h('th', {}, x)))), body)
      : h('p', {}, 'This SAN has no volumes.'));
  for (const name of names) await refresh(name);
  view.dataset.ready = 'volumes';
}
