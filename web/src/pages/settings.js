// The whole SAN's settings: read them (readSettings), edit them as JSON with
// validation, and write them (writeSettings), showing each computer's result.
import { command, failure, number, text } from '../api.js';
import { errorText, h, progress, table } from '../dom.js';
import { computerResult, statusText } from '../status.js';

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

export async function render(view, ctx) {
  const reply = await command('keelhub_talmofss', { command: 'readSettings' });
  if (failure(reply)) throw new Error(`The settings cannot be read: ${failure(reply)}`);
  const settings = reply.configuration || {};
  const readStatus = number(reply.readStatus) || 0;
  const editor = h('textarea', { id: 'settings', rows: 24, spellcheck: 'false', readonly: !ctx.admin });
  editor.value = JSON.stringify(settings, null, 2);
  const parts = [h('h1', {}, 'Settings'),
    readStatus ? h('p', { class: 'warn' }, `Some settings could not be read (status ${readStatus}).`) : null, editor];
  if (ctx.admin) {
    const check = h('p', { class: 'error', role: 'alert' });
    const save = h('button', { type: 'button' }, 'Write to every computer');
    const out = h('div');
    const status = progress(out);
    editor.addEventListener('input', () => { check.textContent = invalid(editor.value); save.disabled = !!check.textContent; });
    save.addEventListener('click', async () => {
      if (invalid(editor.value)) return;
      save.disabled = true;
      const started = Date.now();
      const tick = setInterval(() => status.busy(`Writing the settings… ${Math.round((Date.now() - started) / 1000)} s`), 500);
      status.busy('Writing the settings…');
      try {
        const r = await command('keelhub_talmofss', { command: 'writeSettings', configuration: JSON.parse(editor.value) });
        clearInterval(tick);
        if (failure(r)) throw new Error(failure(r));
        const [tone, line] = writeSummary(r);
        if (tone === 'done') status.done(line); else status.failed(line);
        out.querySelector('#write-results')?.remove();
        out.append(results(r));
      } catch (e) {
        clearInterval(tick);
        status.failed(`Writing failed: ${errorText(e)}`);
      } finally {
        save.disabled = false;
      }
    });
    parts.push(check, save, out);
  }
  view.replaceChildren(...parts.filter(Boolean));
  view.dataset.ready = 'settings';
}
