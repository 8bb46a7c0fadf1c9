// History plots per computer (SAN plug-in) and per volume (volume plug-in):
// pick a series and a time scale; the samples are drawn with uPlot, again
// every few seconds as new ones come.
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { command, failure, number, text } from '../api.js';
import { errorText, h } from '../dom.js';
import { metricName, parseKey, unitOf, valueText } from '../chart.js';
import { editing } from '../live.js';

// The computers sample at every idle call, 10 s apart unless set otherwise.
const REDRAW_SECONDS = 10;
const CHART_HEIGHT = 320;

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

// Every series of one metric, from each computer (or volume), on one chart.
export async function render(view, ctx) {
  const sources = [];
  const san = await command('keelhub_talmofss', { command: 'getHistoryKeys' });
  if (!failure(san)) {
    for (const [k, v] of Object.entries(san)) sources.push({ ...parseKey(k), plugin: 'keelhub_talmofss', series: text(v) });
  }
  for (const name of ctx.state.volumes || []) {
    try {
      const r = await command('keelhub_talmovol', { command: 'getHistoryKeys', name });
      if (!failure(r)) {
        for (const [k, v] of Object.entries(r)) if (k !== 'name') sources.push({ ...parseKey(k), host: parseKey(k).host || name, plugin: 'keelhub_talmovol', series: text(v), name });
      }
    } catch { /* a volume without history */ }
  }
  const computers = (ctx.live.snapshot && ctx.live.snapshot.computers) || [];
  const nameOf = (host) => {
    const c = computers.find((x) => x.address === host || x.name === host || (x.properties && text(x.properties.hostName) === host));
    return c && c.name ? c.name : host;
  };
  const metrics = [...new Set(sources.map((s) => `${s.plugin}|${s.name || ''}|${s.metric}`))];
  const pick = h('select', { id: 'series' }, metrics.map((m) => {
    const [, volume, metric] = m.split('|');
    return h('option', { value: m }, `${volume ? `${volume}: ` : ''}${metricName(metric)}${unitOf(metric) ? ` (${unitOf(metric)})` : ''}`);
  }));
  const scale = h('select', { id: 'scale' }, SCALES.map(([l, v]) => h('option', { value: v }, l)));
  const plot = h('div', { id: 'plot' });
  const note = h('p', { role: 'status' });
  let chart = null;
  let drawing = false;
  let left = false;
  // The chart is as wide as the page, up to 960 px, in any window.
  const chartWidth = () => Math.max(200, Math.min(960, plot.clientWidth || view.clientWidth || 960));
  const resized = new ResizeObserver(() => { if (chart && chart.width !== chartWidth()) chart.setSize({ width: chartWidth(), height: CHART_HEIGHT }); });
  resized.observe(plot);
  const draw = async () => {
    if (drawing) return;
    drawing = true;
    try { await drawOnce(); } finally { drawing = false; }
  };
  const drawOnce = async () => {
    const chosen = sources.filter((s) => `${s.plugin}|${s.name || ''}|${s.metric}` === pick.value)
      .sort((a, b) => nameOf(a.host).localeCompare(nameOf(b.host), undefined, { numeric: true }));
    if (!chosen.length) return;
    if (!chart) note.textContent = 'Loading…';
    try {
      const timeScale = Number(scale.value);
      const tables = [];
      const labels = [];
      let now = Date.now() / 1000;
      let samples = 0;
      for (const s of chosen) {
        const request = { command: 'getHistory', timeScale, variant: s.series };
        if (s.name) request.name = s.name;
        const r = await command(s.plugin, request).catch((e) => ({ error: errorText(e) }));
        if (failure(r)) { labels.push(null); continue; }
        const list = Array.isArray(r.samplesArray) ? r.samplesArray : [];
        now = number(r.currentServerTime) || now;
        const data = columns(list, now).slice(0, 2);
        const n = s.series.slice(s.series.lastIndexOf('/') + 1);
        const factor = number(r[`${n}Factor`]);
        if (Number.isFinite(factor)) data[1] = data[1].map((v) => (v === null ? null : v * factor));
        samples += list.length;
        const zero = data[1].length > 0 && data[1].every((v) => v === 0);
        tables.push(data);
        labels.push(`${nameOf(s.host)}${s.role ? ` (${s.role.toLowerCase()})` : ''}${zero ? ' — all 0' : ''}`);
      }
      const drawn = labels.filter(Boolean);
      if (!tables.length) throw new Error('no computer gave its history');
      const unit = unitOf(chosen[0].metric);
      const span = (SCALES.find(([, v]) => v === timeScale) || SCALES[0])[2];
      const data = tables.length === 1 ? tables[0] : uPlot.join(tables);
      const max = Math.max(0, ...data.slice(1).flat().filter((v) => Number.isFinite(v)));
      if (left) return;
      // uPlot listens to the window until destroyed.
      if (chart) chart.destroy();
      plot.replaceChildren();
      const colours = ['#2a6', '#26a', '#a62', '#a2a', '#2aa', '#aa2', '#666', '#d44'];
      chart = new uPlot({
        width: chartWidth(), height: CHART_HEIGHT,
        series: [{}, ...drawn.map((label, i) => ({ label, stroke: colours[i % colours.length], width: 2, value: (u, v) => valueText(v, unit) }))],
        scales: { x: { time: true, range: () => [now - span, now] }, y: { range: () => [0, unit === 'percent' ? Math.max(100, max) : Math.max(max * 1.1, 1)] } },
        axes: [{}, { size: 90, label: unit || 'value', values: (u, ticks) => ticks.map((v) => valueText(v, unit)) }],
      }, data, plot);
      note.textContent = `${metricName(chosen[0].metric)} of ${drawn.length} ${chosen[0].plugin === 'keelhub_talmovol' ? 'series' : 'computers'}, ${samples} samples, in ${unit || 'units'}`;
      plot.dataset.samples = String(samples);
      plot.dataset.series = String(drawn.length);
      plot.dataset.unit = unit;
    } catch (e) {
      note.textContent = errorText(e);
    }
  };
  pick.addEventListener('change', draw);
  scale.addEventListener('change', draw);
  const timer = setInterval(() => { if (!editing()) draw(); }, REDRAW_SECONDS * 1000);
  ctx.onLeave(() => {
    left = true;
    resized.disconnect();
    clearInterval(timer);
    if (chart) chart.destroy();
    chart = null;
  });
  view.replaceChildren(h('h1', {}, 'History'),
    sources.length ? h('div', { class: 'controls' }, h('label', {}, 'Metric ', pick), h('label', {}, 'Time scale ', scale))
      : h('p', {}, failure(san) ? `No history: ${failure(san)}` : 'No history series.'), note, plot);
  await draw();
  view.dataset.ready = 'history';
}
