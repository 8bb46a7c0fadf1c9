// History plots per computer (SAN plug-in) and per volume (volume plug-in):
// pick a series and a time scale; the samples are drawn with uPlot.
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { command, failure, number, text } from '../api.js';
import { errorText, h } from '../dom.js';

// [label, timeScale, seconds shown]
const SCALES = [['Last hour', 0, 3600], ['Last day', 1, 86400], ['Last week', 2, 7 * 86400], ['Last year', 3, 366 * 86400]];

// Samples as columns for uPlot: times, then one column per value. A sample
// is an array [time, v1, v2, ...] or a dictionary with a time and values.
export function columns(samples, now) {
  const rows = samples.map((s, i) => {
    if (Array.isArray(s)) return s.map(number);
    if (s && typeof s === 'object') {
      const entries = Object.entries(s);
      const t = entries.find(([k]) => /time|date/i.test(k));
      const values = entries.filter(([k]) => !/time|date/i.test(k)).map(([, v]) => number(v));
      return [t ? number(t[1]) : i, ...values];
    }
    return [i, number(s)];
  });
  const width = Math.max(0, ...rows.map((r) => r.length));
  const out = Array.from({ length: Math.max(width, 2) }, () => []);
  rows.forEach((r, i) => {
    out[0].push(Number.isFinite(r[0]) && r.length > 1 ? r[0] : now - (rows.length - i));
    for (let c = 1; c < out.length; ++c) out[c].push(Number.isFinite(r[c]) ? r[c] : null);
  });
  return out;
}

export async function render(view, ctx) {
  const sources = [];
  const san = await command('keelhub_talmofss', { command: 'getHistoryKeys' });
  if (!failure(san)) for (const [k, v] of Object.entries(san)) sources.push({ label: k, plugin: 'keelhub_talmofss', series: text(v) });
  for (const name of ctx.state.volumes || []) {
    try {
      const r = await command('keelhub_talmovol', { command: 'getHistoryKeys', name });
      if (!failure(r)) for (const [k, v] of Object.entries(r)) sources.push({ label: `${name}: ${k}`, plugin: 'keelhub_talmovol', series: text(v), name });
    } catch { /* a volume without history */ }
  }
  const pick = h('select', { id: 'series' }, sources.map((s, i) => h('option', { value: i }, s.label.replaceAll('@', ' · '))));
  const scale = h('select', { id: 'scale' }, SCALES.map(([l, v]) => h('option', { value: v }, l)));
  const plot = h('div', { id: 'plot' });
  const note = h('p', { role: 'status' });
  const draw = async () => {
    const s = sources[Number(pick.value)];
    if (!s) return;
    note.textContent = 'Loading…';
    try {
      const request = { command: 'getHistory', timeScale: Number(scale.value), variant: s.series };
      if (s.name) request.name = s.name;
      const r = await command(s.plugin, request);
      if (failure(r)) throw new Error(failure(r));
      const samples = Array.isArray(r.samplesArray) ? r.samplesArray : [];
      const now = number(r.currentServerTime) || Date.now() / 1000;
      const data = columns(samples, now);
      const span = (SCALES.find(([, v]) => v === Number(scale.value)) || SCALES[0])[2];
      // The columns are the series asked for, in order ("file://host/v2" is v2).
      const names = s.series.split('+').map((a) => a.slice(a.lastIndexOf('/') + 1));
      names.forEach((n, i) => {
        const factor = number(r[`${n}Factor`]);
        if (Number.isFinite(factor) && data[i + 1]) data[i + 1] = data[i + 1].map((v) => (v === null ? null : v * factor));
      });
      plot.replaceChildren();
      const series = [{}, ...data.slice(1).map((_, i) => ({ label: text(r[`${names[i]}Legend`]) || names[i] || `value ${i + 1}`, stroke: ['#2a6', '#26a', '#a62'][i % 3] }))];
      // The whole time scale, however few samples there are yet.
      new uPlot({
        width: Math.min(900, view.clientWidth || 900), height: 300, series,
        scales: { x: { time: true, range: () => [now - span, now] } },
      }, data, plot);
      note.textContent = `${samples.length} samples`;
      plot.dataset.samples = String(samples.length);
    } catch (e) {
      note.textContent = errorText(e);
    }
  };
  pick.addEventListener('change', draw);
  scale.addEventListener('change', draw);
  view.replaceChildren(h('h1', {}, 'History'),
    sources.length ? h('div', { class: 'controls' }, h('label', {}, 'Series ', pick), h('label', {}, 'Time scale ', scale))
      : h('p', {}, failure(san) ? `No history: ${failure(san)}` : 'No history series.'), note, plot);
  await draw();
  view.dataset.ready = 'history';
}
