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

const MOUNT = ['not mounted', 'mounted read-only', 'mounted read-write'];

// The computers that can use a volume, its mount state on each, and (for
// administrators) mounting and unmounting it there.
async function computersPanel(name, ctx) {
  const panel = h('div', { class: 'volume-computers', dataset: { name } }, h('p', { class: 'progress busy' }, 'Asking every computer…'));
  const draw = async () => {
    const reply = await command('keelhub_talmovol', { command: 'getComputersProperties', name });
    if (failure(reply)) throw new Error(failure(reply));
    const status = h('div');
    const line = progress(status);
    const rows = (Array.isArray(reply.computers) ? reply.computers : []).map((c) => {
      const p = c.properties || {};
      const state = number(p.showVolume);
      const cells = [h('td', {}, text(p.computerName) || text(c.ipAddress)), h('td', {}, text(c.ipAddress)),
        h('td', { class: 'mount' }, c.sessionStatus ? `unreachable (${c.sessionStatus})` : MOUNT[state] || `state ${state}`),
        h('td', {}, c.Uptime === undefined ? '' : `${text(c.Uptime)} s`)];
      const tr = h('tr', { class: 'volume-computer', dataset: { address: text(c.ipAddress) } }, cells);
      if (ctx.admin && !c.sessionStatus) {
        const td = h('td', { class: 'actions' });
        for (const [label, value] of [['Mount', 2], ['Mount read-only', 1], ['Unmount', 0]]) {
          td.append(h('button', {
            type: 'button',
            onclick: async () => {
              panel.querySelectorAll('button').forEach((b) => { b.disabled = true; });
              line.busy(`${label} ${name} on ${text(c.ipAddress)}…`);
              try {
                const r = await command('keelhub_talmovol', {
                  command: 'setComputersProperties', name,
                  computers: [{ ipAddress: c.ipAddress, properties: { showVolume: value } }],
                });
                if (failure(r)) throw new Error(failure(r));
                const mine = (r.computers || []).find((x) => x.ipAddress === c.ipAddress) || {};
                const s = number(mine.status);
                await draw();
                if (s) panel.querySelector('.progress')?.replaceWith(h('p', { class: 'progress error' }, `${label} on ${text(c.ipAddress)} ended with status ${s}.`));
                else panel.querySelector('.progress')?.replaceWith(h('p', { class: 'progress done' }, `${name} is ${MOUNT[value]} on ${text(c.ipAddress)}.`));
              } catch (e) {
                line.failed(`${label} failed: ${errorText(e)}`);
                panel.querySelectorAll('button').forEach((b) => { b.disabled = false; });
              }
            },
          }, label));
        }
        tr.append(td);
      }
      return tr;
    });
    const heads = ['Computer', 'Address', `Mount state of ${name}`, 'Up for'];
    if (ctx.admin) heads.push('');
    panel.replaceChildren(h('h2', {}, `Computers of ${name}`), table(heads, rows), status);
    panel.dataset.ready = 'yes';
  };
  draw().catch((e) => panel.replaceChildren(h('p', { class: 'error' }, `The computers of ${name} cannot be read: ${errorText(e)}`)));
  return panel;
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
  cells[0].replaceChildren(h('button', {
    type: 'button', class: 'link', title: 'The computers of this volume',
    onclick: async () => {
      document.querySelector(`.volume-computers[data-name="${name}"]`)?.remove();
      document.getElementById('view').append(await computersPanel(name, ctx));
    },
  }, name));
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
