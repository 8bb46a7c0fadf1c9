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

export async function render(view, ctx) {
  const list = await computers(ctx.takeCredentials(), ctx.admin);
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
  view.replaceChildren(...[h('h1', {}, 'SAN'),
    ctx.admin ? null : h('p', { class: 'warn' }, 'You are not an administrator: this computer is all you can see.'),
    table(['Computer', 'Address', 'Role', 'Reachability', 'Versions', 'LUNs'], rows, { id: 'computers' })].filter(Boolean));
  // The first full view is drawn: the browser test reads this mark.
  performance.mark('san-drawn');
  view.dataset.ready = 'san';
}
