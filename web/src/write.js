// Writing settings to the SAN ("writeSettings"): the preview's plan first
// (per volume and computer, a remake or delete shown as erasing data), the
// write only once the administrator confirms it, then each computer's result.
import { command, failure, number, text } from './api.js';
import { confirmAction, errorText, h, table } from './dom.js';
import { computerResult, statusText } from './status.js';

// The settings changed since the console read them (ifSettingsVersion).
export const STATUS_STALE = 100055;
// A remake or delete refused because the volume runs.
export const STATUS_RUNNING = 100056;

function results(reply) {
  const list = Array.isArray(reply.writeResults) ? reply.writeResults : null;
  if (!list) return h('p', { id: 'write-results' }, 'No computer reported a result.');
  const byAddress = [...list].sort((a, b) => text(a.ipAddress).localeCompare(text(b.ipAddress), undefined, { numeric: true }));
  return table(['Computer', 'Result'], byAddress.map((c) => {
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
  if (status === STATUS_STALE) return ['error', 'Nothing was written: the settings changed since this page read them. Check them again and retry.'];
  const computers = failed ? `${failed} of ${list.length} computers did not take them` : `every computer took its files`;
  // A write refused before anything changed says why.
  const why = text(reply.writeReason);
  if (status && why) return ['error', `Nothing was written (${statusText(status)}): ${why}.`];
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
// { volumes: [{ name, action, text, destroys, refused }], computers: [{ address, text, ok }],
//   destroys, blocked, refused, status, changes }. states: the state of the
// volumes it destroys as read now ({ name: "RUNNING" }); a volume remade or
// deleted while it is not stopped is blocked: the write would replace its
// file under a running file system, whose remake then fails.
export function planOf(plan, states = {}) {
  const volumes = (Array.isArray(plan && plan.volumes) ? plan.volumes : []).map((v) => {
    const action = text(v.action);
    const status = number(v.status);
    const refused = Number.isFinite(status) && status !== 0;
    const reason = text(v.reason);
    return {
      name: text(v.name), action, destroys: action === 'remake' || action === 'delete', refused, status,
      text: refused ? `refused (${statusText(status)})${reason ? `: ${reason}` : ''}`
        : `${ACTIONS[action] || action}${reason ? ` (${reason})` : ''}`,
    };
  });
  const computers = (Array.isArray(plan && plan.computers) ? plan.computers : []).map((c) => {
    const files = Array.isArray(c.files) ? c.files.map(text) : [];
    const reason = text(c.reason);
    return {
      address: text(c.ipAddress), ok: !reason, files: files.length,
      text: [files.length ? `replaces or removes ${files.join(', ')}` : 'nothing changes', reason && `will not take the write: ${reason}`].filter(Boolean).join('; '),
    };
  });
  const changed = volumes.filter((v) => v.action !== 'none' && !v.refused).length;
  const touched = computers.filter((c) => c.files > 0).length;
  const destroys = volumes.filter((v) => v.destroys && !v.refused);
  // Blocked where the daemon refused it as running, or where it is read as
  // running now.
  const running = (v) => Object.prototype.hasOwnProperty.call(states, v.name) && states[v.name] !== 'STOPPED';
  const blocked = volumes.filter((v) => v.destroys && (v.refused ? v.status === STATUS_RUNNING : running(v)))
    .map((v) => ({ name: v.name, state: v.refused && !running(v) ? 'RUNNING' : states[v.name] || 'unknown' }));
  return {
    volumes, computers, destroys, blocked, refused: volumes.some((v) => v.refused),
    status: number(plan && plan.writeStatus) || 0, reason: text(plan && plan.writeReason), changes: changed + touched > 0,
    summary: `${changed} volume change(s), ${touched} computer(s) with changed files`,
  };
}

// What the confirmation asks, or '' when the plan cannot be written as it
// stands (the settings changed meanwhile).
export function confirmationOf(p) {
  if (p.status === STATUS_STALE || p.blocked.length) return '';
  if (p.destroys.length) return `This destroys the data of ${p.destroys.map((v) => v.name).join(', ')}. Write anyway?`;
  return `Write as planned: ${p.summary}.${p.refused ? ' The refused volume changes are not made.' : ''}`;
}

function planView(p) {
  return h('div', { id: 'write-plan' },
    h('h2', {}, 'What the write will do'),
    p.status === STATUS_STALE ? h('p', { class: 'error', role: 'alert' }, 'The settings changed since this page read them: read them again before writing.')
      : p.status ? h('p', { class: 'error' }, `The write would end with ${statusText(p.status)}${p.reason ? `: ${p.reason}` : ''}.`) : null,
    p.blocked.map((b) => h('p', { class: 'error plan-blocked', role: 'alert' },
      `Stop ${b.name} first (it is ${b.state}): a volume is remade or deleted only while it is stopped.`)),
    p.destroys.length ? h('p', { class: 'bad', role: 'alert', id: 'plan-destroys' }, `This write destroys the data of ${p.destroys.map((v) => v.name).join(', ')}.`) : null,
    !p.changes && !p.status ? h('p', { class: 'muted' }, 'Nothing changes on any volume or computer.') : null,
    table(['Volume', 'Change'], p.volumes.map((v) => h('tr', { class: `plan-volume ${v.destroys ? 'bad' : v.refused ? 'warn' : ''}`, dataset: { action: v.action, name: v.name } },
      h('td', {}, v.name), h('td', {}, v.text))), { id: 'plan-volumes' }),
    table(['Computer', 'Files'], p.computers.map((c) => h('tr', { class: c.ok ? '' : 'warn' }, h('td', {}, c.address), h('td', {}, c.text))), { id: 'plan-computers' }));
}

// A write's outcome: its line in status, its per-computer table in out.
export function showOutcome(status, out, { tone, line, table: list }) {
  if (tone === 'done') status.done(line); else status.failed(line);
  out.querySelector('#write-results')?.remove();
  out.append(list);
}

// A plan shown is for the settings previewed: once what it previewed is
// edited, the plan goes and must be asked for again. Returns what stops
// watching form.
export function dropPlanOnEdit(form, out, status) {
  const drop = () => {
    const plan = out.querySelector('#write-plan');
    if (!plan) return;
    plan.remove();
    status.done('Changed since the preview: nothing was written; preview again.');
  };
  form.addEventListener('input', drop);
  form.addEventListener('change', drop);
  return () => { form.removeEventListener('input', drop); form.removeEventListener('change', drop); };
}

// Previews configuration, shows the plan in out and writes it once
// confirmed. status: a progress line (dom.js); version: the settingsVersion
// read with the settings ('' when the daemons cannot preview); written(reply,
// outcome) after a write the daemon answered (showOutcome without it). Resolves when the preview is shown
// (or the write is done or cancelled).
export async function previewAndWrite({ out, status, configuration, version, written }) {
  out.querySelector('#write-plan')?.remove();
  out.querySelector('#write-results')?.remove();
  const write = async () => {
    const started = Date.now();
    const tick = setInterval(() => status.busy(`Writing the settings… ${Math.round((Date.now() - started) / 1000)} s`), 500);
    status.busy('Writing the settings…');
    try {
      const request = { command: 'writeSettings', configuration };
      if (version) request.ifSettingsVersion = version;
      const r = await command('keelhub_talmofss', request);
      if (failure(r)) throw new Error(failure(r));
      const [tone, line] = writeSummary(r);
      const outcome = { tone, line, table: results(r) };
      if (written) await written(r, outcome); else showOutcome(status, out, outcome);
    } catch (e) {
      status.failed(`Writing failed: ${errorText(e)}`);
    } finally {
      clearInterval(tick);
    }
  };
  if (!version) {
    // Without a preview the administrator is told so before writing.
    if (await confirmAction('Write the settings', 'The computers of this SAN cannot preview a write: the settings go to every computer at once, and volume changes are applied as they are.', 'Write')) await write();
    return;
  }
  status.busy('Working out what the write will do…');
  const dry = await command('keelhub_talmofss', { command: 'writeSettings', configuration, dryRun: true, ifSettingsVersion: version });
  if (failure(dry)) throw new Error(failure(dry));
  if (!dry.plan) throw new Error('the preview gave no plan; nothing was written');
  // The state of what the plan destroys, read now rather than taken from
  // the last refresh.
  const states = {};
  for (const v of planOf(dry.plan).destroys) {
    try {
      const r = await command('keelhub_talmovol', { command: 'getState', name: v.name });
      states[v.name] = failure(r) ? '' : text(r.state);
    } catch {
      states[v.name] = '';
    }
  }
  const p = planOf(dry.plan, states);
  const shown = planView(p);
  out.append(shown);
  const ask = confirmationOf(p);
  if (!ask) { status.failed('Nothing was written.'); return; }
  status.done('Nothing is written yet: check the plan below.');
  const danger = p.destroys.length > 0;
  const go = h('button', { type: 'button', id: 'write-planned', class: danger ? 'danger' : 'primary' }, danger ? 'Erase and write…' : 'Write as planned…');
  const drop = h('button', { type: 'button', id: 'drop-plan' }, 'Do not write');
  go.addEventListener('click', async () => {
    if (!(await confirmAction('Write the settings', ask, danger ? 'Erase and write' : 'Write', { danger }))) return;
    go.disabled = true;
    drop.disabled = true;
    await write();
    shown.remove();
  });
  drop.addEventListener('click', () => { shown.remove(); status.done('Nothing was written.'); });
  shown.append(h('p', { class: 'buttons' }, go, ' ', drop));
}
