// LUNs and their labels, as every computer of the SAN sees them.
import { text } from '../api.js';
import { h, table } from '../dom.js';
import { computers } from './san.js';

export async function render(view, ctx) {
  const list = ctx.state.computers || (await computers(null, ctx.admin));
  const seen = new Map();
  for (const c of list) {
    const p = c.properties || {};
    for (const d of Array.isArray(p.visibleDisks) ? p.visibleDisks : []) {
      const key = text(d.serialNumber) || text(d.name);
      if (!seen.has(key)) seen.set(key, { name: text(d.name), serial: text(d.serialNumber), on: [] });
      seen.get(key).on.push(p.computerName || c.ipAddress);
    }
  }
  const rows = [...seen.values()].map((l) => h('tr', { class: 'lun' },
    h('td', {}, l.name || '(no label)'), h('td', {}, l.serial), h('td', {}, l.on.join(', '))));
  const parts = [h('h1', {}, 'LUNs'),
    rows.length ? table(['Label', 'Serial number', 'Seen by'], rows, { id: 'luns' }) : h('p', {}, 'No LUNs are visible.')];
  view.replaceChildren(...parts);
  view.dataset.ready = 'luns';
}
