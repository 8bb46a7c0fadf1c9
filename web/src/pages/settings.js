// The whole SAN's settings: read them (readSettings), edit them as JSON with
// validation, and write them (writeSettings), showing each computer's result.
import { command, failure, number, text } from '../api.js';
import { confirmAction, errorText, h, progress, table } from '../dom.js';
import { computerResult, statusText } from '../status.js';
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

function results(reply) {
  const list = Array.isArray(reply.writeResults) ? reply.writeResults : null;
  if (!list) return h('p', {}, 'No computer reported a result.');
  return table(['Computer', 'Result'], list.map((c) => {
    const [ok, reason] = computerResult(c, 'files written');
    return h('tr', {}, h('td', {}, text(c.ipAddress)), h('td', { class: ok ? 'good' : 'bad' }, reason));
  }), { id: 'write-results' });
}

// The write's outcome in one line that agrees with the per-computer table:
// a step of the SAN's own (labels, volumes) can fail while every computer
// took its files.
export function writeSummary(reply) {
  const status = number(reply.writeStatus) || 0;
  const list = Array.isArray(reply.writeResults) ? reply.writeResults : [];
  const failed = list.filter((c) => !computerResult(c)[0]).length;
  if (!status && !failed) return ['done', 'The settings were written to every computer.'];
  const computers = failed ? `${failed} of ${list.length} computers did not take them` : `every computer took its files`;
  return ['error', status ? `Not everything was written (${statusText(status)}); ${computers}.` : `The settings were not written everywhere: ${computers}.`];
}

const ACTIONS = {
  none: 'no change',
  update: 'its configuration changes; its FSM restarts with it',
  grow: 'grown in place; its data stays',
  remake: 'made anew: ALL ITS DATA IS ERASED',
  create: 'a new volume is made',
  delete: 'deleted with its data on every computer: ALL ITS DATA IS ERASED',
};

// The plan of a write's preview in lines a person checks before writing:
// { volumes: [{ name, action, text, destroys, refused }], computers: [{ address, text, ok }], destroys, refused }.
export function planOf(plan) {
  const volumes = (Array.isArray(plan && plan.volumes) ? plan.volumes : []).map((v) => {
    const action = text(v.action);
    const status = number(v.status);
    const refused = Number.isFinite(status) && status !== 0;
    const reason = text(v.reason);
    return {
      name: text(v.name), action, destroys: action === 'remake' || action === 'delete', refused,
      text: refused ? `refused (${statusText(status)})${reason ? `: ${reason}` : ''}`
        : `${ACTIONS[action] || action}${reason ? ` (${reason})` : ''}`,
    };
  });
  const computers = (Array.isArray(plan && plan.computers) ? plan.computers : []).map((c) => {
    const files = Array.isArray(c.files) ? c.files.map(text) : [];
    const reason = text(c.reason);
    return {
      address: text(c.ipAddress), ok: !reason,
      text: [files.length ? `replaces ${files.join(', ')}` : 'nothing changes', reason && `will not take the write: ${reason}`].filter(Boolean).join('; '),
    };
  });
  return { volumes, computers, destroys: volumes.filter((v) => v.destroys && !v.refused), refused: volumes.some((v) => v.refused), status: number(plan && plan.writeStatus) || 0 };
}

function planView(plan) {
  const p = planOf(plan);
  return h('div', { id: 'write-plan' },
    h('h2', {}, 'What the write will do'),
    p.status ? h('p', { class: 'error' }, `The write would end with ${statusText(p.status)}.`) : null,
    p.destroys.length ? h('p', { class: 'bad', role: 'alert' }, `This write destroys the data of ${p.destroys.map((v) => v.name).join(', ')}.`) : null,
    table(['Volume', 'Change'], p.volumes.map((v) => h('tr', { class: `plan-volume ${v.destroys ? 'bad' : v.refused ? 'warn' : ''}`, dataset: { action: v.action } },
      h('td', {}, v.name), h('td', {}, v.text))), { id: 'plan-volumes' }),
    table(['Computer', 'Files'], p.computers.map((c) => h('tr', { class: c.ok ? '' : 'warn' }, h('td', {}, c.address), h('td', {}, c.text))), { id: 'plan-computers' }));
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
  const computerRows = computers.map((computer, i) => {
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

export async function render(view, ctx) {
  const reply = await command('keelhub_talmofss', { command: 'readSettings' });
  if (failure(reply)) throw new Error(`The settings cannot be read: ${failure(reply)}`);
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
    const save = h('button', { type: 'button' }, 'Write to every computer');
    const out = h('div');
    const status = progress(out);
    editor.addEventListener('input', () => { check.textContent = invalid(editor.value); save.disabled = !!check.textContent; });
    view.addEventListener('input', () => {
      const problem = view.querySelector('.forms .error:not(:empty)');
      save.disabled = !!invalid(editor.value) || !!problem;
    });
    // The daemons that preview a write say so with the settings' version.
    const version = typeof reply.settingsVersion === 'string' ? reply.settingsVersion : '';
    const write = async (configuration) => {
      const started = Date.now();
      const tick = setInterval(() => status.busy(`Writing the settings… ${Math.round((Date.now() - started) / 1000)} s`), 500);
      status.busy('Writing the settings…');
      try {
        const request = { command: 'writeSettings', configuration };
        if (version) request.ifSettingsVersion = version;
        const r = await command('keelhub_talmofss', request);
        if (failure(r)) throw new Error(failure(r));
        const [tone, line] = writeSummary(r);
        if (tone === 'done') status.done(line); else status.failed(line);
        out.querySelector('#write-results')?.remove();
        out.append(results(r));
      } finally {
        clearInterval(tick);
      }
    };
    save.addEventListener('click', async () => {
      if (invalid(editor.value)) return;
      const configuration = JSON.parse(editor.value);
      save.disabled = true;
      out.querySelector('#write-plan')?.remove();
      out.querySelector('#write-results')?.remove();
      ctx.busy += 1;
      try {
        if (!version) {
          // Without a preview the administrator is told so before writing.
          if (await confirmAction('Write the settings', 'The computers of this SAN cannot preview a write: the settings go to every computer at once, and volume changes are applied as they are.', 'Write')) await write(configuration);
          return;
        }
        status.busy('Working out what the write will do…');
        const dry = await command('keelhub_talmofss', { command: 'writeSettings', configuration, dryRun: true, ifSettingsVersion: version });
        if (failure(dry)) throw new Error(failure(dry));
        if (!dry.plan) throw new Error('the preview gave no plan; nothing was written');
        const plan = planOf(dry.plan);
        status.done('Nothing is written yet: check the plan below.');
        const shown = planView(dry.plan);
        out.append(shown);
        const what = plan.destroys.length ? `This destroys the data of ${plan.destroys.map((v) => v.name).join(', ')}. Write anyway?`
          : `Write as planned: ${plan.volumes.filter((v) => v.action !== 'none').length} volume change(s), ${plan.computers.filter((c) => c.text !== 'nothing changes').length} computer(s) with changed files.`;
        const go = h('button', { type: 'button', id: 'write-planned', class: plan.destroys.length ? 'danger' : 'primary' }, 'Write as planned');
        go.addEventListener('click', async () => {
          if (!(await confirmAction('Write the settings', what, plan.destroys.length ? 'Erase and write' : 'Write', { danger: plan.destroys.length > 0 }))) return;
          go.disabled = true;
          try { await write(configuration); } catch (e) { status.failed(`Writing failed: ${errorText(e)}`); }
          shown.remove();
        });
        shown.append(h('p', {}, go));
      } catch (e) {
        status.failed(`Writing failed: ${errorText(e)}`);
      } finally {
        ctx.busy -= 1;
        save.disabled = false;
      }
    });
    parts.push(check, save, out);
  }
  view.replaceChildren(...parts.filter(Boolean));
  view.dataset.ready = 'settings';
}
