// The whole SAN's settings: read them (readSettings), edit them as JSON with
// validation, and write them (writeSettings), showing each computer's result.
import { command, failure, number, text } from '../api.js';
import { errorText, h, progress, table } from '../dom.js';
import { dropPlanOnEdit, previewAndWrite, showOutcome } from '../write.js';
import { labelProblem, priorityProblem } from '../checks.js';

// Why text is not a settings dictionary, or ''.
export function invalid(textValue) {
  let v;
  try { v = JSON.parse(textValue); } catch (e) { return `Not JSON: ${e.message}`; }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return 'The settings must be one dictionary ({ ... }).';
  const nullAt = (x, where) => {
    if (x === null) return where;
    if (typeof x === 'object') for (const [k, c] of Object.entries(x)) { const w = nullAt(c, `${where}.${k}`); if (w) return w; }
    return '';
  };
  const where = nullAt(v, 'settings');
  return where ? `${where} is null; a setting needs a value.` : '';
}

// Forms over the settings being edited: each computer's role and failover
// priority, each LUN's label. They change the JSON below, which is what is
// written.
function forms(editor) {
  const current = () => { try { return JSON.parse(editor.value); } catch { return null; } };
  const apply = (fn) => {
    const c = current();
    if (!c) return false;
    fn(c);
    editor.value = JSON.stringify(c, null, 2);
    editor.dispatchEvent(new Event('input'));
    return true;
  };
  const c = current() || {};
  const computers = Array.isArray(c.Computers) ? c.Computers : [];
  // Shown by name whatever order a read or a write answered them in; each
  // row edits its own record.
  const byName = computers.map((computer, i) => [computer, i]).sort(([a], [b]) => {
    const name = (x) => text((x.properties || {}).computerName) || text(x.ipAddress);
    return name(a).localeCompare(name(b), undefined, { numeric: true });
  });
  const computerRows = byName.map(([computer, i]) => {
    const p = computer.properties || {};
    const role = h('select', { name: `role-${i}`, 'aria-label': `Role of ${text(computer.ipAddress)}` },
      ['CONTROLLER', 'CLIENT'].map((r) => h('option', { value: r, selected: text(p.role) === r }, r.toLowerCase())));
    const priority = h('input', { name: `priority-${i}`, type: 'number', min: 0, step: 1, value: number(p.failoverPriority) || 0, 'aria-label': `Failover priority of ${text(computer.ipAddress)}` });
    const note = h('span', { class: 'error', role: 'alert' });
    const changed = () => {
      note.textContent = priorityProblem(priority.value);
      if (note.textContent) return;
      apply((x) => { const q = ((x.Computers || [])[i] ||= {}).properties ||= {}; q.role = role.value; q.failoverPriority = Number(priority.value); });
    };
    role.addEventListener('change', changed);
    priority.addEventListener('input', changed);
    return h('tr', {}, h('td', {}, text(p.computerName) || text(computer.ipAddress)), h('td', {}, text(computer.ipAddress)), h('td', {}, role), h('td', {}, priority, ' ', note));
  });
  const disks = Array.isArray(c.Disks) ? c.Disks : [];
  const diskRows = disks.map((disk, i) => {
    const label = h('input', { name: `label-${i}`, value: text(disk.name), 'aria-label': `Label of ${text(disk._id_)}` });
    const note = h('span', { class: 'error', role: 'alert' });
    label.addEventListener('input', () => {
      note.textContent = labelProblem(label.value);
      if (!note.textContent) apply((x) => { ((x.Disks || [])[i] ||= {}).name = label.value; });
    });
    return h('tr', { class: 'lun-label' }, h('td', {}, text(disk._id_).replace(/^Disk_/, '')), h('td', {}, label, ' ', note));
  });
  return h('div', { class: 'forms' },
    computerRows.length ? h('fieldset', {}, h('legend', {}, 'Computers'), table(['Computer', 'Address', 'Role', 'Failover priority'], computerRows, { id: 'computer-roles' })) : null,
    diskRows.length ? h('fieldset', {}, h('legend', {}, 'LUN labels'), table(['LUN', 'Label'], diskRows, { id: 'lun-labels' })) : null);
}

// The settings page drawn from a read (readSettings, or the reply of a
// write, which carries the settings as they are afterwards); outcome: the
// last write's, shown under the button.
function draw(view, ctx, reply, outcome) {
  const settings = reply.configuration || {};
  const readStatus = number(reply.readStatus) || 0;
  const editor = h('textarea', { id: 'settings', rows: 24, spellcheck: 'false', readonly: !ctx.admin });
  editor.value = JSON.stringify(settings, null, 2);
  const parts = [h('h1', {}, 'Settings'),
    readStatus ? h('p', { class: 'warn' }, `Some settings could not be read (status ${readStatus}).`) : null];
  if (ctx.admin) parts.push(forms(editor));
  parts.push(h('details', { id: 'raw-settings', open: true }, h('summary', {}, 'All settings as JSON'), editor));
  if (ctx.admin) {
    const check = h('p', { class: 'error', role: 'alert' });
    const save = h('button', { type: 'button', id: 'write-settings' }, 'Write to every computer');
    const out = h('div');
    const status = progress(out);
    editor.addEventListener('input', () => { check.textContent = invalid(editor.value); save.disabled = !!check.textContent; });
    const edited = () => {
      const problem = view.querySelector('.forms .error:not(:empty)');
      save.disabled = !!invalid(editor.value) || !!problem;
    };
    view.addEventListener('input', edited);
    ctx.onLeave(() => view.removeEventListener('input', edited));
    // The daemons that preview a write say so with the settings' version.
    const version = typeof reply.settingsVersion === 'string' ? reply.settingsVersion : '';
    save.addEventListener('click', async () => {
      if (invalid(editor.value)) return;
      save.disabled = true;
      ctx.busy += 1;
      try {
        await previewAndWrite({
          out, status, version, configuration: JSON.parse(editor.value),
          // The page shows the settings as the write left them (and their
          // new version, for the next write).
          written: async (r, done) => {
            draw(view, ctx, r.configuration ? r : await read(), done);
            ctx.live.poll().catch(() => {});
          },
        });
      } catch (e) {
        status.failed(`Writing failed: ${errorText(e)}`);
      } finally {
        ctx.busy -= 1;
        save.disabled = false;
      }
    });
    ctx.onLeave(dropPlanOnEdit(view, out, status));
    parts.push(check, save, out);
    if (outcome) showOutcome(status, out, outcome);
  }
  view.replaceChildren(...parts.filter(Boolean));
  view.dataset.ready = 'settings';
}

export async function read() {
  const reply = await command('keelhub_talmofss', { command: 'readSettings' });
  if (failure(reply)) throw new Error(`The settings cannot be read: ${failure(reply)}`);
  return reply;
}

export async function render(view, ctx) {
  draw(view, ctx, await read());
}
