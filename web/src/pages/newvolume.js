// A new volume from the SAN's labeled LUNs: its name, block size and stripe
// groups (metadata, journal, data), checked as the volume maker checks them,
// then previewed and written like any other settings change.
import { bytes } from '../format.js';
import { errorText, h, progress } from '../dom.js';
import { BLOCK_SIZES, lunChoices, newVolume, newVolumeSettings, volumeProblems } from '../volumeform.js';
import { dropPlanOnEdit, previewAndWrite, showOutcome } from '../write.js';
import { read } from './settings.js';

const FIRST_GROUPS = () => [
  { name: 'MetadataAndJournal', metadata: true, journal: true, exclusive: true, breadth: 16, luns: [] },
  { name: 'Data', metadata: false, journal: false, exclusive: false, breadth: 64, luns: [] },
];

// kept: the form of a write that failed, shown again as it was.
function draw(view, ctx, reply, outcome, kept) {
  const settings = reply.configuration || {};
  const version = typeof reply.settingsVersion === 'string' ? reply.settingsVersion : '';
  const luns = lunChoices(settings);
  const form = kept || { name: '', blockSize: 16384, groups: FIRST_GROUPS() };
  const problems = h('ul', { id: 'volume-problems', class: 'error', role: 'alert' });
  const create = h('button', { type: 'button', id: 'create-volume' }, 'Preview the new volume');
  const out = h('div');
  const status = progress(out);
  const groupsBox = h('div', { id: 'stripe-groups' });
  const check = () => {
    const found = volumeProblems(form, settings);
    problems.replaceChildren(...found.map((p) => h('li', {}, p)));
    create.disabled = found.length > 0;
  };
  const field = (label, input) => h('label', {}, label, ' ', input);
  const groupView = (g, i) => {
    const box = h('fieldset', { class: 'stripe-group', dataset: { index: String(i) } }, h('legend', {}, `Stripe group ${i + 1}`));
    const name = h('input', { name: `group-name-${i}`, value: g.name, 'aria-label': `Name of stripe group ${i + 1}` });
    name.addEventListener('input', () => { g.name = name.value; check(); });
    const breadth = h('input', { name: `group-breadth-${i}`, type: 'number', min: 1, step: 1, value: g.breadth, 'aria-label': `Stripe breadth of stripe group ${i + 1}` });
    breadth.addEventListener('input', () => { g.breadth = breadth.value; check(); });
    const flag = (key, label) => {
      const box2 = h('input', { type: 'checkbox', name: `group-${key}-${i}`, checked: !!g[key] });
      box2.addEventListener('change', () => { g[key] = box2.checked; check(); });
      return h('label', { class: 'inline' }, box2, ` ${label}`);
    };
    const lunBoxes = luns.map((l) => {
      const b = h('input', { type: 'checkbox', name: `group-lun-${i}`, value: l.label, checked: g.luns.includes(l.label), disabled: !!l.usedBy });
      b.addEventListener('change', () => {
        g.luns = b.checked ? [...g.luns, l.label] : g.luns.filter((x) => x !== l.label);
        check();
      });
      const size = l.sectors > 0 ? bytes(l.sectors * l.sectorSize) : 'size unknown';
      return h('label', { class: `inline lun-choice${l.usedBy ? ' muted' : ''}` }, b, ` ${l.label} (${size}${l.usedBy ? `, in ${l.usedBy}` : ''})`);
    });
    const remove = h('button', { type: 'button', class: 'remove-group' }, 'Remove this group');
    remove.addEventListener('click', () => { form.groups.splice(i, 1); drawGroups(); });
    box.append(field('Name', name), field('Stripe breadth (blocks)', breadth),
      h('p', {}, flag('metadata', 'metadata'), ' ', flag('journal', 'journal'), ' ', flag('exclusive', 'exclusive (no user data)')),
      h('p', { class: 'luns' }, 'LUNs: ', lunBoxes.length ? lunBoxes : 'no labeled LUN'), remove);
    return box;
  };
  const drawGroups = () => { groupsBox.replaceChildren(...form.groups.map(groupView)); check(); };
  const name = h('input', { id: 'volume-name', name: 'volume-name', autocomplete: 'off', value: form.name });
  name.addEventListener('input', () => { form.name = name.value.trim(); check(); });
  const blockSize = h('select', { id: 'block-size', name: 'block-size' },
    BLOCK_SIZES.map((b) => h('option', { value: b, selected: b === form.blockSize }, bytes(b))));
  blockSize.addEventListener('change', () => { form.blockSize = Number(blockSize.value); check(); });
  const add = h('button', { type: 'button', id: 'add-group' }, 'Add a stripe group');
  add.addEventListener('click', () => {
    form.groups.push({ name: `Data${form.groups.length}`, metadata: false, journal: false, exclusive: false, breadth: 64, luns: [] });
    drawGroups();
  });
  create.addEventListener('click', async () => {
    if (volumeProblems(form, settings).length) return;
    create.disabled = true;
    ctx.busy += 1;
    try {
      await previewAndWrite({
        out, status, version, configuration: newVolumeSettings(newVolume(form, settings), settings),
        written: async (r, done) => {
          draw(view, ctx, r.configuration ? r : await read(), done, done.tone === 'done' ? null : form);
          if (done.tone === 'done') {
            view.append(h('p', { id: 'volume-made' }, `${form.name} is made and stays stopped until it is started on the `, h('a', { href: '#/volumes' }, 'Volumes'), ' page.'));
          }
          ctx.live.poll().catch(() => {});
        },
      });
    } catch (e) {
      status.failed(`Writing failed: ${errorText(e)}`);
    } finally {
      ctx.busy -= 1;
      check();
    }
  });
  const free = luns.filter((l) => !l.usedBy).length;
  view.replaceChildren(h('h1', {}, 'New volume'),
    h('p', { class: 'muted' }, `${free} of ${luns.length} labeled LUNs are free. Label LUNs on the Settings page.`),
    h('fieldset', {}, h('legend', {}, 'Volume'), field('Name', name), field('Block size', blockSize)),
    groupsBox, h('p', {}, add), problems, h('p', {}, create), out);
  drawGroups();
  ctx.onLeave(dropPlanOnEdit(view, out, status));
  if (outcome) showOutcome(status, out, outcome);
  view.dataset.ready = 'newvolume';
}

export async function render(view, ctx) {
  draw(view, ctx, await read());
}
