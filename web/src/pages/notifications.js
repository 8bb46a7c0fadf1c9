// Notification settings of the SAN (every computer's notifications file)
// and "send a test message".
import { command, failure, number, text } from '../api.js';
import { errorText, h, progress, table } from '../dom.js';
import { computers } from './san.js';
import { addressProblem, relayProblem } from '../checks.js';
import { computerResult } from '../status.js';

// What is wrong with the notification settings before they are sent, or ''.
export function notificationProblem(dict) {
  const relay = relayProblem(dict.ServerSettings.ServerAddress);
  if (relay) return `Relay host: ${relay}.`;
  const sender = dict.ServerSettings.EmailAddress ? addressProblem(dict.ServerSettings.EmailAddress) : '';
  if (sender) return `Sender: ${sender}.`;
  for (const a of dict.Addresses) {
    const p = addressProblem(a.email);
    if (p) return `Recipient: ${p}.`;
  }
  const t = dict.Conditions.FreeSpaceThreshold;
  if (!Number.isInteger(t) || t < 0 || t > 100) return 'Free space threshold: a whole percentage from 0 to 100.';
  return '';
}

function field(label, input) { return h('label', {}, label, ' ', input); }

export async function render(view, ctx) {
  const local = await command('keelhub_talmofss', { command: 'getLocalProperties' });
  if (failure(local)) throw new Error(failure(local));
  const n = (local.properties && local.properties.notificationsDictionary) || {};
  const server = n.ServerSettings || {};
  const conditions = n.Conditions || {};
  const recipients = Array.isArray(n.Addresses) ? n.Addresses : [];
  const ro = !ctx.admin;
  const relay = h('input', { id: 'relay', value: text(server.ServerAddress), readonly: ro });
  const sender = h('input', { id: 'sender', value: text(server.EmailAddress), readonly: ro });
  const mail = h('textarea', { id: 'recipients', rows: 4, readonly: ro });
  mail.value = recipients.filter((a) => a.email && !(a.page === 'YES' || a.page === true || number(a.page) > 0)).map((a) => a.email).join('\n');
  const pager = h('textarea', { id: 'pagers', rows: 2, readonly: ro });
  pager.value = recipients.filter((a) => a.email && (a.page === 'YES' || a.page === true || number(a.page) > 0)).map((a) => a.email).join('\n');
  const threshold = h('input', { id: 'threshold', type: 'number', min: 0, max: 100, value: number(conditions.FreeSpaceThreshold) || 0, readonly: ro });
  const flags = ['ExceededSoftQuota', 'FibreFailure', 'ControllerFailover'].map((k) => {
    const box = h('input', { type: 'checkbox', name: k, checked: number(conditions[k]) > 0 || conditions[k] === true, disabled: ro });
    return [k, box];
  });
  const collect = () => ({
    ServerSettings: { ServerAddress: relay.value.trim(), EmailAddress: sender.value.trim() },
    Addresses: [
      ...mail.value.split(/\s+/).filter(Boolean).map((email) => ({ email, page: 'NO' })),
      ...pager.value.split(/\s+/).filter(Boolean).map((email) => ({ email, page: 'YES' })),
    ],
    Conditions: Object.fromEntries([['FreeSpaceThreshold', threshold.value.trim() === '' ? 0 : Number(threshold.value)], ...flags.map(([k, b]) => [k, b.checked ? 1 : 0])]),
  });
  const parts = [h('h1', {}, 'Notifications'),
    h('fieldset', {}, h('legend', {}, 'Mail'), field('Relay host', relay), field('Sender address', sender),
      field('E-mail recipients (one a line)', mail), field('Pager recipients', pager)),
    h('fieldset', {}, h('legend', {}, 'Report'), field('Free space below (%)', threshold),
      flags.map(([k, b]) => h('label', {}, b, ' ', k.replace(/([a-z])([A-Z])/g, '$1 $2'))))];
  if (ctx.admin) {
    const out = h('div');
    const status = progress(out);
    const save = h('button', { type: 'button', id: 'save-notifications' }, 'Save on every computer');
    const test = h('button', { type: 'button', id: 'test-message' }, 'Send a test message');
    const problem = h('p', { class: 'error', role: 'alert', id: 'notification-problem' });
    view.addEventListener('input', () => {
      problem.textContent = notificationProblem(collect());
      save.disabled = !!problem.textContent;
      test.disabled = !!problem.textContent;
    });
    save.addEventListener('click', async () => {
      if ((problem.textContent = notificationProblem(collect()))) return;
      save.disabled = true;
      status.busy('Saving the notification settings on every computer…');
      try {
        const list = ctx.state.computers || (await computers());
        const dict = collect();
        const r = await command('keelhub_talmofss', {
          command: 'setComputersProperties',
          computers: list.map((c) => ({ ipAddress: c.ipAddress, properties: { notificationsDictionary: dict } })),
        });
        if (failure(r)) throw new Error(failure(r));
        const rows = (r.computers || []).map((c) => {
          const [ok, reason] = computerResult(c, 'saved');
          return h('tr', {}, h('td', {}, text(c.ipAddress)), h('td', { class: ok ? 'good' : 'bad' }, reason));
        });
        const failed = (r.computers || []).filter((c) => !computerResult(c)[0]).length;
        if (failed) status.failed(`Saved on ${(r.computers || []).length - failed} of ${(r.computers || []).length} computers; see below.`);
        else status.done('Saved.');
        out.append(table(['Computer', 'Result'], rows));
      } catch (e) {
        status.failed(`Saving failed: ${errorText(e)}`);
      } finally {
        save.disabled = false;
      }
    });
    test.addEventListener('click', async () => {
      test.disabled = true;
      status.busy('Sending a test message…');
      try {
        const r = await command('keelhub_talmofss', {
          command: 'testEmailNotifications',
          subject: 'Vorn SAN test message',
          body: 'This is a test message from the Vorn SAN console.',
          info: collect(),
        });
        if (failure(r)) throw new Error(failure(r));
        const s = number(r.status);
        if (s) status.failed(`The test message was not sent (status ${s}).`);
        else status.done('The test message was sent.');
      } catch (e) {
        status.failed(`The test message was not sent: ${errorText(e)}`);
      } finally {
        test.disabled = false;
      }
    });
    parts.push(problem, h('p', {}, save, ' ', test), out);
  }
  view.replaceChildren(...parts);
  view.dataset.ready = 'notifications';
}
