// What a history series measures, and its values in that unit.
import { bytes } from './format.js';

export function unitOf(metric) {
  if (/CPU|USAGE|PERCENT/i.test(metric)) return 'percent';
  if (/THROUGHPUT|RATE|TRAFFIC/i.test(metric)) return 'bytes/s';
  if (/SIZE|SPACE|BYTES|CAPACITY/i.test(metric)) return 'bytes';
  return '';
}

export function valueText(v, unit) {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  if (unit === 'percent') return `${Math.round(v * 10) / 10} %`;
  if (unit === 'bytes/s') return `${bytes(v)}/s`;
  if (unit === 'bytes') return bytes(v);
  return String(Math.round(v * 100) / 100);
}

// "NETWORK_THROUGHPUT" -> "Network throughput".
export function metricName(metric) {
  const s = metric.toLowerCase().replace(/_/g, ' ').replace(/\bcpu\b/, 'CPU');
  return s.charAt(0).toUpperCase() + s.slice(1);
}

// A history key "METRIC@HOST@ROLE" (the volume plug-in's keys have fewer
// parts) as { metric, host, role }.
export function parseKey(key) {
  const [metric, host = '', role = ''] = key.split('@');
  return { metric, host, role };
}
