// The console's own reckoning, without a browser: units, the SAN's health,
// what a write result says, which actions a volume offers and how a
// computer that stops answering is remembered.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bytes, duration } from '../../web/src/format.js';
import { capacity, listedVolumes, mountedClients, summarize } from '../../web/src/health.js';
import { computerResult, statusText } from '../../web/src/status.js';
import { metricName, unitOf, valueText } from '../../web/src/chart.js';
import { computerOf } from '../../web/src/live.js';
import { actionsFor } from '../../web/src/pages/volumes.js';
import { planOf, writeSummary } from '../../web/src/pages/settings.js';
import { filterLines } from '../../web/src/pages/logs.js';
import { addressProblem, labelProblem, priorityProblem, relayProblem } from '../../web/src/checks.js';
import { notificationProblem } from '../../web/src/pages/notifications.js';

test('sizes and durations in units', () => {
  for (const [n, want] of [[0, '0 bytes'], [1, '1 byte'], [1023, '1023 bytes'], [1024, '1 KiB'], [1536, '1.5 KiB'],
    [5 * 2 ** 30, '5 GiB'], [150 * 2 ** 40, '150 TiB'], [-1, ''], [NaN, '']]) assert.equal(bytes(n), want, `bytes(${n})`);
  for (const [s, want] of [[0, '0 s'], [59, '59 s'], [60, '1 min'], [3600, '1 h'], [3725, '1 h 2 min'], [90000, '1 d 1 h']]) {
    assert.equal(duration(s), want, `duration(${s})`);
  }
});

test('capacity from TotalSize and RemainingSize; clients are the mounts', () => {
  assert.deepEqual(capacity({ TotalSize: 1000, RemainingSize: 250 }), { total: 1000, free: 250, used: 750, percentUsed: 75 });
  assert.deepEqual(capacity({ TotalSize: { $integer: '1000' }, RemainingSize: 1000 }), { total: 1000, free: 1000, used: 0, percentUsed: 0 });
  for (const stats of [{}, { TotalSize: 0, RemainingSize: 0 }, { RemainingSize: 5 }, undefined]) assert.equal(capacity(stats), null);
  for (const [clients, want] of [[[{ Type: 'VOLUME', Uptime: 5 }], 0], [[{ Type: 'MOUNT', IPAddress: '10.0.0.3' }, { Type: 'VOLUME' }, { Uptime: 1 }], 1], [undefined, 0]]) {
    assert.equal(mountedClients(clients), want);
  }
  assert.deepEqual(listedVolumes({ fsmlistContents: 'vol1\n# old\n\nvol2 8\n' }), ['vol1', 'vol2']);
});

const controller = (name, extra = {}) => ({ address: `10.0.0.${name.slice(-1)}`, name, role: 'CONTROLLER', up: true, fsmpm: true, listed: ['vol1'], ...extra });

test('health of the SAN', () => {
  const cases = [
    ['all well', [controller('mdc1'), controller('mdc2')], [{ name: 'vol1', state: 'RUNNING' }], { running: 1, degraded: 0, stopped: 0 }, 0, []],
    ['a cut standby controller degrades the volume', [controller('mdc1'), controller('mdc2', { up: false, since: 1 })],
      [{ name: 'vol1', state: 'RUNNING' }], { running: 1, degraded: 1, stopped: 0 }, 1, ['mdc2 (controller) is unreachable', 'vol1 is degraded: no standby on mdc2']],
    ['fsmpm stopped on a controller', [controller('mdc1'), controller('mdc2', { fsmpm: false })],
      [{ name: 'vol1', state: 'RUNNING' }], { running: 1, degraded: 1, stopped: 0 }, 0, ['vol1 is degraded: no standby on mdc2']],
    ['a stopped volume', [controller('mdc1')], [{ name: 'vol1', state: 'STOPPED' }], { running: 0, degraded: 0, stopped: 1 }, 0, ['vol1 is stopped']],
    ['a mismatch', [controller('mdc1', { mismatch: 'volume configuration mismatch' })], [], { running: 0, degraded: 0, stopped: 0 }, 0, ['mdc1: configuration mismatch']],
  ];
  for (const [name, computers, volumes, counts, down, problems] of cases) {
    const s = summarize({ computers, volumes });
    assert.equal(s.computersDown, down, name);
    for (const [k, v] of Object.entries(counts)) assert.equal(s.volumes[k], v, `${name}: ${k}`);
    assert.equal(s.problems.length, problems.length, `${name}: ${JSON.stringify(s.problems)}`);
    problems.forEach((p, i) => assert.ok(s.problems[i].text.startsWith(p), `${name}: ${s.problems[i].text}`));
  }
  const s = summarize({ computers: [controller('mdc1')], volumes: [{ name: 'a', state: 'RUNNING', stats: { TotalSize: 100, RemainingSize: 40 } }, { name: 'b', state: 'STOPPED', stats: { TotalSize: 50, RemainingSize: 50 } }] });
  assert.deepEqual([s.used, s.free], [60, 90]);
});

test('a computer that stops answering keeps its name, role and the moment it was missed', () => {
  const known = new Map();
  const up = computerOf({ ipAddress: '10.0.0.2', properties: { computerName: 'mdc2', role: 'CONTROLLER', fsmpmRunning: true } }, known, 1000);
  assert.deepEqual([up.up, up.name, up.role, up.fsmpm], [true, 'mdc2', 'CONTROLLER', true]);
  known.set(up.address, up);
  const lost = computerOf({ ipAddress: '10.0.0.2', sessionStatus: 'UNREACHABLE_HOST' }, known, 5000);
  assert.deepEqual([lost.up, lost.name, lost.role, lost.since, lost.reason], [false, 'mdc2', 'CONTROLLER', 5000, 'UNREACHABLE_HOST']);
  known.set(lost.address, lost);
  assert.equal(computerOf({ ipAddress: '10.0.0.2', sessionStatus: 'UNREACHABLE_HOST' }, known, 9000).since, 5000);
  const mismatch = computerOf({ ipAddress: '10.0.0.1', properties: { errorCode: 100030, errorMessage: 'differs' } }, known, 1);
  assert.equal(mismatch.mismatch, 'differs');
});

test('write results explain themselves', () => {
  for (const [c, ok, reason] of [
    [{ ipAddress: 'a', status: 0 }, true, 'written'],
    [{ ipAddress: 'a' }, true, 'written'],
    [{ ipAddress: 'a', sessionStatus: 'UNREACHABLE_HOST' }, false, 'unreachable (no answer on port 311)'],
    [{ ipAddress: 'a', status: 100046 }, false, 'status 100046: notifications.plist could not be written'],
    [{ ipAddress: 'a', status: 7 }, false, 'status 7'],
  ]) assert.deepEqual(computerResult(c), [ok, reason], JSON.stringify(c));
  assert.deepEqual(computerResult({ ipAddress: 'a', type: 'Tarn' }, 'read', true), [false, 'not contacted (no credentials)']);
  for (const [reply, tone, start] of [
    [{ writeStatus: 0, writeResults: [{ ipAddress: 'a', status: 0 }] }, 'done', 'The settings were written to every computer'],
    [{ writeStatus: 100021, writeResults: [{ ipAddress: 'a', status: 0 }, { ipAddress: 'b', status: 0 }] }, 'error',
      'Not everything was written (status 100021: the labeling tool failed on the label file, so the LUN labels were not changed); every computer took its files'],
    [{ writeStatus: 0, writeResults: [{ ipAddress: 'a', status: 0 }, { ipAddress: 'b', sessionStatus: 'UNREACHABLE_HOST' }] }, 'error',
      'The settings were not written everywhere: 1 of 2 computers did not take them'],
  ]) {
    const [t, line] = writeSummary(reply);
    assert.equal(t, tone);
    assert.ok(line.startsWith(start), line);
  }
  assert.equal(statusText(100049), 'status 100049: the volume\'s configuration is being updated, so its state was not changed');
});

test('buttons follow the state; charts carry units', () => {
  assert.deepEqual(actionsFor('RUNNING'), ['Stop', 'Restart']);
  assert.deepEqual(actionsFor('STOPPED'), ['Start']);
  assert.deepEqual(actionsFor(''), ['Start', 'Stop']);
  for (const [metric, unit, v, text] of [['CPU_USAGE', 'percent', 12.34, '12.3 %'], ['NETWORK_THROUGHPUT', 'bytes/s', 2048, '2 KiB/s'],
    ['FIBRE_THROUGHPUT', 'bytes/s', 0, '0 bytes/s'], ['FREE_SPACE_BYTES', 'bytes', 3 * 2 ** 20, '3 MiB']]) {
    assert.equal(unitOf(metric), unit, metric);
    assert.equal(valueText(v, unit), text, metric);
  }
  assert.equal(metricName('CPU_USAGE'), 'CPU usage');
  assert.equal(metricName('NETWORK_THROUGHPUT'), 'Network throughput');
});

test('the plan of a write: what each volume and computer gets, a remake or delete as destroying data', () => {
  const plan = planOf({
    writeStatus: 0,
    volumes: [
      { name: 'Media', action: 'grow', reason: 'a new storage pool has been added and none have been deleted', status: 0 },
      { name: 'Scratch', action: 'remake', reason: 'a storage pool was deleted', status: 0 },
      { name: 'Old', action: 'delete', status: 0 },
      { name: 'Same', action: 'none', status: 0 },
      { name: 'Busy', action: 'remake', reason: 'not stored on mdc2', status: 100009 },
    ],
    computers: [{ ipAddress: '10.0.0.11', files: ['Media.cfg', 'fsmlist'] }, { ipAddress: '10.0.0.12', reason: 'unreachable' }, { ipAddress: '10.0.0.13', files: [] }],
  });
  assert.deepEqual(plan.destroys.map((v) => v.name), ['Scratch', 'Old']);
  assert.equal(plan.refused, true);
  for (const [i, start] of [[0, 'grown in place; its data stays (a new storage pool'], [1, 'made anew: ALL ITS DATA IS ERASED'],
    [2, 'deleted with its data on every computer: ALL ITS DATA IS ERASED'], [3, 'no change'],
    [4, 'refused (status 100009: the properties could not be sent to the computers): not stored on mdc2']]) {
    assert.ok(plan.volumes[i].text.startsWith(start), plan.volumes[i].text);
  }
  assert.deepEqual(plan.computers.map((c) => [c.ok, c.text]), [[true, 'replaces Media.cfg, fsmlist'],
    [false, 'nothing changes; will not take the write: unreachable'], [true, 'nothing changes']]);
  assert.deepEqual(computerResult({ ipAddress: 'a', status: 100009, reason: 'not contacted: no credentials' }), [false, 'not contacted: no credentials']);
});

test('log lines filtered by text and by errors', () => {
  const log = 'Jan 4 start\nJan 4 get_remote_properties: Could not reach 10.0.0.4:311 ERROR\nJan 4 write_settings: Done\nJan 4 kzlabel failed';
  for (const [needle, errors, want] of [
    ['', false, log],
    ['write_settings', false, 'Jan 4 write_settings: Done'],
    ['WRITE_SETTINGS', false, 'Jan 4 write_settings: Done'],
    ['', true, 'Jan 4 get_remote_properties: Could not reach 10.0.0.4:311 ERROR\nJan 4 kzlabel failed'],
    ['kzlabel', true, 'Jan 4 kzlabel failed'],
    ['start', true, ''],
  ]) assert.equal(filterLines(log, needle, errors), want, `${needle} ${errors}`);
});

test('forms check what the daemon would refuse', () => {
  for (const [label, bad] of [['LUN1', false], ['', false], ['-x', true], ['two words', true], ['tab\there', true], ['new\nline', true]]) {
    assert.equal(!!labelProblem(label), bad, JSON.stringify(label));
  }
  for (const [host, bad] of [['mail.example.com', false], ['mail.example.com.', false], ['', false], ['10.0.0.5', false], ['fe80::1', false],
    ['mail..example.com', true], ['-mail.example.com', true], ['mail-.example.com', true], ['mail example', true], ['relay\nhost=evil', true],
    [`${'a'.repeat(64)}.com`, true], ['x'.repeat(254), true], ['zz::zz', true]]) {
    assert.equal(!!relayProblem(host), bad, host);
  }
  for (const [address, bad] of [['ops@example.com', false], ['-f@example.com', true], ['a@x.com,b@y.com', true], ['a b@x.com', true], ['', true]]) {
    assert.equal(!!addressProblem(address), bad, address);
  }
  for (const [v, bad] of [['0', false], ['12', false], ['-1', true], ['1.5', true], ['', true]]) assert.equal(!!priorityProblem(v), bad, v);
  const dict = (over) => ({ ServerSettings: { ServerAddress: 'mail.example.com', EmailAddress: 'vorn@example.com' }, Addresses: [{ email: 'ops@example.com', page: 'NO' }], Conditions: { FreeSpaceThreshold: 10 }, ...over });
  for (const [d, want] of [
    [dict({}), ''],
    [dict({ ServerSettings: { ServerAddress: 'bad host', EmailAddress: '' } }), 'Relay host: "bad host" is not a host name part.'],
    [dict({ Addresses: [{ email: 'a@x,b@y' }] }), 'Recipient: "a@x,b@y" is not one address.'],
    [dict({ Conditions: { FreeSpaceThreshold: 101 } }), 'Free space threshold: a whole percentage from 0 to 100.'],
  ]) assert.equal(notificationProblem(d), want);
});
