// Volumes: state, active controller, used and free space, mounted clients;
// start, stop and restart for administrators, each asked for first and
// followed by a fresh read of the state. Redrawn on every refresh.
import { command, failure, number, text } from '../api.js';
import { confirmAction, errorText, h, progress, sortable, table } from '../dom.js';
import { deleteVolumeSettings } from '../volumeform.js';
import { previewAndWrite, showOutcome } from '../write.js';
import { read as readSettings } from './settings.js';
import { bytes, clock, duration } from '../format.js';
import { capacity, mountedClients } from '../health.js';
import { statusText } from '../status.js';

const MOUNT = ['not mounted', 'mounted read-only', 'mounted read-write'];

// Which actions a volume in this state offers.
// Only a stopped volume can be deleted.
export function actionsFor(state) {
  if (state === 'RUNNING') return ['Stop', 'Restart'];
  if (state === 'STOPPED') return ['Start', 'Delete'];
  return ['Start', 'Stop'];
}

const ACTIONS = {
  Start: { state: 'START', doing: 'Starting', ask: null },
  Stop: { state: 'STOP', doing: 'Stopping', ask: (n) => `Stop ${n} on every controller? Every client loses access to ${n} until it is started again.` },
  Restart: { state: 'RESTART', doing: 'Restarting', ask: (n) => `Restart ${n}? It stops on every controller and starts again; clients lose access meanwhile.` },
};

function capacityCell(stats) {
  const c = capacity(stats);
  if (!c) return h('td', { class: 'capacity', dataset: { value: '' } }, 'unknown');
  return h('td', { class: 'capacity', dataset: { value: String(c.free) } },
    h('meter', { min: 0, max: c.total, value: c.used, high: c.total * 0.9, title: `${c.percentUsed}% used` }),
    ` ${bytes(c.used)} used, ${bytes(c.free)} free of ${bytes(c.total)}`);
}

async function volumeNames() {
  const reply = await command('keelhub_talmofss', { command: 'getState', variant: 'withDetails' });
  if (failure(reply)) throw new Error(failure(reply));
  return (Array.isArray(reply.volumeNamesArray) ? reply.volumeNamesArray : []).map((v) => text(v && typeof v === 'object' ? v.name : v)).filter(Boolean);
}

async function detailed(name) {
  try {
    return await command('keelhub_talmovol', { command: 'getState', name, variant: 'withDetails' });
  } catch (e) {
    return { error: errorText(e) };
  }
}

// The computers that can use a volume, its mount state on each, and (for
// administrators) mounting and unmounting it there. Computers of the SAN
// that the volume's fan-out did not list are shown too, with what is known.
async function computersPanel(name, ctx) {
  const panel = h('div', { class: 'volume-computers', dataset: { name } }, h('p', { class: 'progress busy' }, 'Asking every computer…'));
  let outcome = null; // { address, text, tone, expect }
  const draw = async () => {
    const reply = await command('keelhub_talmovol', { command: 'getComputersProperties', name });
    if (failure(reply)) throw new Error(failure(reply));
    const listed = Array.isArray(reply.computers) ? reply.computers : [];
    const known = new Map(((ctx.live.snapshot && ctx.live.snapshot.computers) || []).map((c) => [c.address, c]));
    const rows = listed.map((c) => {
      const address = text(c.ipAddress);
      const p = c.properties || {};
      const san = known.get(address) || {};
      known.delete(address);
      const state = number(p.showVolume);
      const mount = c.sessionStatus ? `unreachable (${text(c.sessionStatus)})${san.since ? ` since ${clock(san.since)}` : ''}` : MOUNT[state] || `state ${state}`;
      const uptime = number(c.Uptime);
      const tr = h('tr', { class: 'volume-computer', dataset: { address } },
        h('td', {}, text(p.computerName) || san.name || address), h('td', {}, address),
        h('td', {}, san.role ? san.role.toLowerCase() : ''),
        h('td', { class: 'mount' }, mount), h('td', {}, Number.isFinite(uptime) ? duration(uptime) : ''));
      if (ctx.admin) {
        const td = h('td', { class: 'actions' });
        if (!c.sessionStatus) {
          for (const [label, value] of [['Mount', 2], ['Mount read-only', 1], ['Unmount', 0]]) {
            td.append(h('button', {
              type: 'button',
              disabled: state === value,
              onclick: () => mountOn(c.ipAddress, label, value, text(p.computerName) || address),
            }, label));
          }
        }
        if (outcome && outcome.address === address && (outcome.expect === undefined || outcome.expect === mount)) {
          td.append(h('p', { class: `progress ${outcome.tone}` }, outcome.text));
        }
        tr.append(td);
      }
      return tr;
    });
    for (const c of known.values()) {
      rows.push(h('tr', { class: 'volume-computer missing', dataset: { address: c.address } },
        h('td', {}, c.name || c.address), h('td', {}, c.address), h('td', {}, c.role ? c.role.toLowerCase() : ''),
        h('td', { class: 'mount warn' }, c.up ? 'not listed by the volume\'s computers' : `unreachable since ${clock(c.since)}`), h('td', {}, ''),
        ctx.admin ? h('td', {}) : null));
    }
    const heads = ['Computer', 'Address', 'Role', `Mount state of ${name}`, 'Up for'];
    if (ctx.admin) heads.push('');
    panel.replaceChildren(h('h2', {}, `Computers of ${name}`), sortable(table(heads, rows)));
    panel.dataset.ready = 'yes';
  };
  const mountOn = async (ipAddress, label, value, who) => {
    if (value === 0 && !(await confirmAction(`Unmount ${name}`, `Unmount ${name} on ${who}? Programs there using files on ${name} lose them.`, 'Unmount'))) return;
    panel.querySelectorAll('button').forEach((b) => { b.disabled = true; });
    await ctx.act(async () => {
      try {
        const r = await command('keelhub_talmovol', {
          command: 'setComputersProperties', name, computers: [{ ipAddress, properties: { showVolume: value } }],
        });
        if (failure(r)) throw new Error(failure(r));
        const mine = (r.computers || []).find((x) => x.ipAddress === ipAddress) || {};
        const s = number(mine.status);
        outcome = mine.sessionStatus ? { address: text(ipAddress), tone: 'error', text: `${label} on ${who} failed: ${text(mine.sessionStatus)}` }
          : s ? { address: text(ipAddress), tone: 'error', text: `${label} on ${who} failed (${statusText(s)}).` }
            : { address: text(ipAddress), tone: 'done', text: `${name} is ${MOUNT[value]} on ${who} (${clock(Date.now())}).`, expect: MOUNT[value] };
      } catch (e) {
        outcome = { address: text(ipAddress), tone: 'error', text: `${label} failed: ${errorText(e)}` };
      }
      await draw().catch((e) => panel.replaceChildren(h('p', { class: 'error' }, `The computers of ${name} cannot be read: ${errorText(e)}`)));
    });
  };
  draw().catch((e) => panel.replaceChildren(h('p', { class: 'error' }, `The computers of ${name} cannot be read: ${errorText(e)}`)));
  return panel;
}

export async function render(view, ctx) {
  const outcomes = new Map(); // name -> { state, text, tone }: the last action's result
  const body = h('tbody');
  const rowOf = (name, reply) => {
    const info = reply.volumeInfo || {};
    const state = failure(reply) ? '' : text(reply.state);
    const result = outcomes.get(name);
    // A result that the state has since contradicted is no longer shown.
    if (result && result.state && result.state !== state) outcomes.delete(name);
    const cells = [
      h('td', {}, h('button', {
        type: 'button', class: 'link', title: 'The computers of this volume',
        onclick: async () => {
          document.querySelector(`.volume-computers[data-name="${name}"]`)?.remove();
          view.append(await computersPanel(name, ctx));
        },
      }, name)),
      h('td', { class: `state ${state === 'RUNNING' ? 'good' : state ? 'warn' : 'bad'}` }, state || `unknown: ${failure(reply)}`),
      h('td', {}, text(reply.hostComputerName) || text(reply.hostIPAddress) || (state === 'RUNNING' ? '?' : '—')),
      capacityCell(info.VolumeStats),
      h('td', { dataset: { value: String(mountedClients(info.Clients)) } }, String(mountedClients(info.Clients))),
    ];
    const tr = h('tr', { class: 'volume', dataset: { name, state } }, cells);
    if (ctx.admin) {
      const actions = h('td', { class: 'actions' });
      const offered = actionsFor(state);
      for (const label of ['Start', 'Stop', 'Restart']) {
        actions.append(h('button', { type: 'button', disabled: !offered.includes(label), onclick: () => act(name, label, tr) }, label));
      }
      actions.append(h('button', { type: 'button', class: 'delete', disabled: !offered.includes('Delete'), onclick: () => remove(name) }, 'Delete…'));
      const shown = outcomes.get(name);
      if (shown) actions.append(h('p', { class: `progress ${shown.tone}`, role: 'status' }, shown.text));
      tr.append(actions);
    }
    return tr;
  };
  const redraw = async (names) => {
    const replies = await Promise.all(names.map(detailed));
    body.replaceChildren(...names.map((n, i) => rowOf(n, replies[i])));
    view.dataset.drawn = String(Date.now());
  };
  const act = async (name, label, tr) => {
    const a = ACTIONS[label];
    if (a.ask && !(await confirmAction(`${label} ${name}`, a.ask(name), label, { danger: true }))) return;
    tr.querySelectorAll('button').forEach((b) => { b.disabled = true; });
    const line = h('p', { class: 'progress busy', role: 'status' }, `${a.doing} ${name}…`);
    tr.querySelector('.progress')?.remove();
    tr.querySelector('.actions').append(line);
    await ctx.act(async () => {
      try {
        const r = await command('keelhub_talmovol', { command: 'setState', name, state: a.state, variant: 'withDetails' });
        if (failure(r)) throw new Error(failure(r));
        const s = number(r.status);
        // What the state is now comes from the read below, not from the reply.
        outcomes.set(name, s ? { tone: 'error', text: `${label} of ${name} failed (${statusText(s)}).` }
          : { tone: 'done', state: text(r.state), text: `${label} of ${name} done at ${clock(Date.now())}.` });
      } catch (e) {
        outcomes.set(name, { tone: 'error', text: `${label} of ${name} failed: ${errorText(e)}` });
      }
      await redraw(ctx.state.volumes || [name]);
    });
  };
  // A delete is a settings write: previewed (the plan shows the data that
  // goes), then written once confirmed, in a panel under the table.
  const removal = h('div', { id: 'volume-delete' });
  const remove = async (name) => {
    const out = h('div');
    removal.replaceChildren(h('h2', {}, `Delete ${name}`), out);
    const status = progress(out);
    ctx.busy += 1;
    try {
      const reply = await readSettings();
      await previewAndWrite({
        out, status, version: typeof reply.settingsVersion === 'string' ? reply.settingsVersion : '',
        configuration: deleteVolumeSettings(name, reply.configuration),
        written: async (r, done) => { showOutcome(status, out, done); await ctx.live.poll().catch(() => {}); },
      });
    } catch (e) {
      status.failed(`Deleting ${name} failed: ${errorText(e)}`);
    } finally {
      ctx.busy -= 1;
    }
  };
  // Read here, not taken from the last refresh: the page tells at once when
  // this computer no longer answers.
  const names = await volumeNames();
  ctx.state.volumes = names;
  const heads = ['Volume', 'State', 'Active controller', 'Capacity', 'Clients'];
  if (ctx.admin) heads.push('');
  const t = sortable(h('table', { id: 'volumes' }, h('thead', {}, h('tr', {}, heads.map((x) => h('th', {}, x)))), body));
  view.replaceChildren(h('h1', {}, 'Volumes'), names.length ? t : h('p', {}, 'This SAN has no volumes.'),
    ctx.admin ? h('p', {}, h('a', { href: '#/newvolume', id: 'new-volume' }, 'Make a new volume…')) : null, removal);
  await redraw(names);
  ctx.onRefresh(() => { if (!ctx.busy) redraw(ctx.state.volumes || names).catch(() => {}); });
  view.dataset.ready = 'volumes';
}
