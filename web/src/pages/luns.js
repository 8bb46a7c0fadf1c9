// LUNs and their labels, as every computer of the SAN sees them, redrawn on
// every refresh.
import { text } from '../api.js';
import { h, keepSort, sortable, table } from '../dom.js';
import { computers } from './san.js';

// Each LUN (by serial number, else label) with the computers that see it.
export function lunsSeen(list) {
  const seen = new Map();
  for (const c of list) {
    const p = c.properties || {};
    for (const d of Array.isArray(p.visibleDisks) ? p.visibleDisks : []) {
      const key = text(d.serialNumber) || text(d.name);
      if (!seen.has(key)) seen.set(key, { name: text(d.name), serial: text(d.serialNumber), on: [] });
      seen.get(key).on.push(text(p.computerName) || c.ipAddress);
    }
  }
  return [...seen.values()].sort((a, b) => a.name.localeCompare(b.name, undefined, { numeric: true }));
}

export async function render(view, ctx) {
  const draw = (list) => {
    const rows = lunsSeen(list).map((l) => h('tr', { class: 'lun' },
      h('td', {}, l.name || '(no label)'), h('td', {}, l.serial), h('td', {}, l.on.join(', '))));
    const before = view.querySelector('#luns');
    const t = rows.length ? sortable(table(['Label', 'Serial number', 'Seen by'], rows, { id: 'luns' })) : null;
    view.replaceChildren(h('h1', {}, 'LUNs'), t || h('p', {}, 'No LUNs are visible.'));
    keepSort(before, t);
  };
  draw(ctx.state.computers || (await computers(null, ctx.admin)));
  if (ctx.admin) ctx.onRefresh(() => draw(ctx.state.computers || []));
  view.dataset.ready = 'luns';
}
