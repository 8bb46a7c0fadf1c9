// The SAN at a glance: every computer of the fan-out with its role,
// reachability, versions and LUNs.
import { command, failure, text } from '../api.js';
import { h, table } from '../dom.js';

const reachability = (c) => {
  if (c.sessionStatus === 'UNREACHABLE_HOST') return ['unreachable', 'bad'];
  if (c.sessionStatus) return [`refused: ${c.sessionStatus}`, 'warn'];
  if (!c.properties) return ['not contacted (no credentials)', 'warn'];
  return ['reachable', 'good'];
};

export async function computers(credentials) {
  const request = { command: 'getComputersProperties' };
  if (credentials) request.computers = credentials;
  const reply = await command('keelhub_talmofss', request);
  if (failure(reply)) throw new Error(failure(reply));
  return Array.isArray(reply.computers) ? reply.computers : [];
}

export async function render(view, ctx) {
  const list = await computers(ctx.takeCredentials());
  ctx.state.computers = list;
  const rows = list.map((c) => {
    const p = c.properties || {};
    const [reach, tone] = reachability(c);
    const disks = Array.isArray(p.visibleDisks) ? p.visibleDisks : [];
    return h('tr', { class: 'computer', dataset: { address: c.ipAddress || '' } },
      h('td', {}, p.computerName || c.ipAddress || '?'),
      h('td', {}, c.ipAddress || ''),
      h('td', {}, p.role || ''),
      h('td', { class: tone }, reach),
      h('td', {}, [p.vornVersion, p.serverFileSystemVersion && `server ${p.serverFileSystemVersion}`,
        p.clientFileSystemVersion && `client ${p.clientFileSystemVersion}`].filter(Boolean).join(', ')),
      h('td', {}, disks.length ? disks.map((d) => text(d.name) || '(no label)').join(', ') : '—'));
  });
  view.replaceChildren(h('h1', {}, 'SAN'),
    table(['Computer', 'Address', 'Role', 'Reachability', 'Versions', 'LUNs'], rows, { id: 'computers' }));
  // The first full view is drawn: the browser test reads this mark.
  performance.mark('san-drawn');
  view.dataset.ready = 'san';
}
