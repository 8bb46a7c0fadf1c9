// The SAN at a glance: every computer of the fan-out with its role,
// reachability, versions and LUNs, redrawn on every refresh. A computer
// that stopped answering keeps its last known name and role.
import { command, failure, text } from '../api.js';
import { h, keepSort, sortable, table } from '../dom.js';
import { clock } from '../format.js';

function reachability(c) {
  if (c.up) return [c.mismatch ? `reachable; configuration mismatch: ${c.mismatch}` : 'reachable', c.mismatch ? 'warn' : 'good'];
  const since = c.since ? ` since ${clock(c.since)}` : '';
  if (c.reason === 'UNREACHABLE_HOST') return [`unreachable${since}`, 'bad'];
  if (/no credentials/.test(c.reason)) return [`${c.reason}${since}`, 'warn'];
  return [`refused: ${c.reason}${since}`, 'warn'];
}

// Outside the administrators only "getLocalProperties" is served: the SAN is
// then this computer alone.
export async function computers(credentials, admin = true) {
  if (!admin) {
    const local = await command('keelhub_talmofss', { command: 'getLocalProperties' });
    if (failure(local)) throw new Error(failure(local));
    return [{ ipAddress: location.hostname, properties: local.properties || {} }];
  }
  const request = { command: 'getComputersProperties' };
  if (credentials) request.computers = credentials;
  const reply = await command('keelhub_talmofss', request);
  if (failure(reply)) throw new Error(failure(reply));
  return Array.isArray(reply.computers) ? reply.computers : [];
}

function rowOf(c) {
  const p = c.properties || {};
  const [reach, tone] = reachability(c);
  const disks = Array.isArray(p.visibleDisks) ? p.visibleDisks : [];
  return h('tr', { class: `computer${c.up ? '' : ' down'}`, dataset: { address: c.address } },
    h('td', {}, c.name || c.address || '?'),
    h('td', {}, c.address),
    h('td', {}, c.role ? c.role.toLowerCase() : 'unknown'),
    h('td', { class: `reach ${tone}` }, reach),
    h('td', {}, c.up ? (c.fsmpm ? 'running' : 'stopped') : ''),
    h('td', {}, [p.vornVersion, p.serverFileSystemVersion && `server ${p.serverFileSystemVersion}`,
      p.clientFileSystemVersion && `client ${p.clientFileSystemVersion}`].filter(Boolean).join(', ')),
    h('td', {}, disks.length ? disks.map((d) => text(d.name) || '(no label)').join(', ') : '—'));
}

const HEADS = ['Computer', 'Address', 'Role', 'Reachability', 'fsmpm', 'Versions', 'LUNs'];

export async function render(view, ctx) {
  if (!ctx.admin) {
    const [local] = await computers(null, false);
    const p = local.properties || {};
    const c = { address: local.ipAddress, up: true, name: text(p.computerName), role: text(p.role), fsmpm: p.fsmpmRunning === true, properties: p };
    view.replaceChildren(h('h1', {}, 'SAN'),
      h('p', { class: 'warn' }, 'You are not an administrator: this computer is all you can see.'),
      table(HEADS, [rowOf(c)], { id: 'computers' }));
    performance.mark('san-drawn');
    view.dataset.ready = 'san';
    return;
  }
  const draw = (live) => {
    const s = live.snapshot;
    if (!s) {
      view.replaceChildren(h('h1', {}, 'SAN'), h('p', { class: 'error', role: 'alert' }, `The SAN cannot be read: ${live.error || 'no answer yet'}`));
      return;
    }
    const before = view.querySelector('#computers');
    // By name unless the administrator sorted by a column.
    const byName = [...s.computers].sort((a, b) => (a.name || a.address).localeCompare(b.name || b.address, undefined, { numeric: true }));
    const t = sortable(table(HEADS, byName.map(rowOf), { id: 'computers' }));
    view.replaceChildren(h('h1', {}, s.sanName ? `SAN ${s.sanName}` : 'SAN'), t);
    keepSort(before, t);
  };
  if (!ctx.live.snapshot) await ctx.live.poll();
  draw(ctx.live);
  ctx.onRefresh(draw);
  // The first full view is drawn: the browser test reads this mark.
  performance.mark('san-drawn');
  view.dataset.ready = 'san';
}
