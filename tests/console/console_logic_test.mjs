// The console's own reckoning, without a browser: units, the SAN's health,
// what a write result says, which actions a volume offers and how a
// computer that stops answering is remembered.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { bytes, clock, duration } from '../../web/src/format.js';
import { capacity, listedVolumes, mountedClients, summarize } from '../../web/src/health.js';
import { computerResult, statusText } from '../../web/src/status.js';
import { metricName, unitOf, valueText } from '../../web/src/chart.js';
import { computerOf, failingOf } from '../../web/src/live.js';
import { ERROR_WINDOW_MS, errorMessage, errorPollSeconds, lineTime, logsHref, logsToWatch, takePiece } from '../../web/src/errors.js';
import { actionsFor } from '../../web/src/pages/volumes.js';
import { confirmationOf, planOf, writeSummary } from '../../web/src/write.js';
import { deleteVolumeSettings, lunChoices, newVolume, newVolumeSettings, volumeProblems } from '../../web/src/volumeform.js';
import { filterLines, linkedView } from '../../web/src/pages/logs.js';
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

test('failed notifications and recent errors in the health summary, each with its place', () => {
  const line = (t, text) => ({ time: t, text });
  const errors = (name, n) => ({ name, path: `file://10.0.0.${name.slice(-1)}/var/log/keelhubd.log`, lines: Array.from({ length: n }, (_, i) => line(i, `2027-01-04T10:00:0${i}.000Z vorn: [1/2] ERROR: try ${i}`)) });
  const cases = [
    ['nothing waits, no errors', [controller('mdc1', { failing: {} })], [], []],
    ['one low-space message reached nobody', [controller('mdc1', { failing: { FreeSpaceThreshold: 1 } })], [],
      [['notifications', 'mdc1: 1 notification (low free space) reached nobody and waits to be tried again']]],
    ['several conditions', [controller('mdc2', { failing: { FreeSpaceThreshold: 2, FibreFailure: 1 } })], [],
      [['notifications', 'mdc2: 3 notifications (low free space ×2, Fibre Channel events) reached nobody and wait to be tried again']]],
    ['an unreachable computer is said once, its last counts are not', [controller('mdc1', { up: false, failing: { FibreFailure: 1 } })], [],
      [['san', 'mdc1 (controller) is unreachable']]],
    ['error lines, the last one quoted', [controller('mdc1')], [errors('mdc1', 2), errors('client3', 0)],
      [['logs', `mdc1: 2 error lines in its log in the last hour, the last at ${clock(1)}: ERROR: try 1`]]],
    ['a long line is cut', [controller('mdc1')], [{ name: 'mdc1', path: 'file://localhost/var/log/system.log', lines: [line(1, 'x'.repeat(300))] }],
      [['logs', `mdc1: 1 error line in its log in the last hour, the last at ${clock(1)}: ${'x'.repeat(119)}…`]]],
    ['three computers, a line each', [controller('mdc1')], [errors('mdc1', 1), errors('mdc2', 1), errors('client3', 2)],
      [['logs', 'mdc1: 1 error line'], ['logs', 'mdc2: 1 error line'], ['logs', 'client3: 2 error lines']]],
    ['more computers share one line, quoting the latest', [controller('mdc1')], [errors('mdc1', 1), errors('mdc2', 1), errors('client3', 3), errors('client4', 2)],
      [['logs', `4 computers have error lines in their logs in the last hour (mdc1 1, mdc2 1, client3 3, client4 2); the latest, on client3, at ${clock(2)}: ERROR: try 2`]]],
  ];
  for (const [name, computers, errs, want] of cases) {
    const s = summarize({ computers, volumes: [], errors: errs });
    assert.equal(s.problems.length, want.length, `${name}: ${JSON.stringify(s.problems)}`);
    want.forEach(([page, start], i) => {
      assert.equal(s.problems[i].page, page, name);
      assert.ok(s.problems[i].text.startsWith(start), `${name}: ${s.problems[i].text}`);
    });
    for (const p of s.problems.filter((x) => x.page === 'logs')) {
      const shown = errs.find((e) => p.text.startsWith(`${e.name}:`) || p.text.includes(`on ${e.name},`));
      assert.equal(p.href, logsHref(shown.path), name);
    }
  }
  for (const [text, want] of [
    ['2027-01-04T10:00:01.000Z vorn: [1/7F2] ERROR: get_remote_properties: Could not reach', 'ERROR: get_remote_properties: Could not reach'],
    ['Jan 04 15:59:45 mdc1 keelhubd[812]: vorn: [812/7F2] ERROR: x', 'ERROR: x'],
    ['2027-01-04T10:00:01.000Z keelhubd: accept failed: y', 'keelhubd: accept failed: y'],
    ['no prefix failed', 'no prefix failed'],
  ]) assert.equal(errorMessage(text), want);
  // The link opens that log, filtered by its error lines.
  assert.deepEqual(linkedView(logsHref('file://10.0.0.1/var/log/keelhubd.log')), { log: 'file://10.0.0.1/var/log/keelhubd.log', errorsOnly: true });
  assert.deepEqual(linkedView('#/logs'), { log: '', errorsOnly: false });
  // The counts as the properties carry them.
  for (const [counts, want] of [[{ FreeSpaceThreshold: 0, ExceededSoftQuota: { $integer: '2' }, FibreFailure: 1 }, { ExceededSoftQuota: 2, FibreFailure: 1 }],
    [{}, {}], [undefined, {}], ['x', {}], [{ FibreFailure: 'many' }, {}]]) assert.deepEqual(failingOf(counts), want, JSON.stringify(counts));
  const c = computerOf({ ipAddress: '10.0.0.1', properties: { computerName: 'mdc1', failingNotifications: { FibreFailure: 1 } } }, new Map(), 1);
  assert.deepEqual(c.failing, { FibreFailure: 1 });
});

test('the recent error lines of a log, by the time each begins with', () => {
  const now = Date.parse('2027-01-04T12:00:00Z');
  const local = (y, mo, d, h, mi, s) => new Date(y, mo, d, h, mi, s).getTime();
  for (const [line, want] of [
    ['2027-01-04T11:59:07.042Z keelhubd: serving', Date.parse('2027-01-04T11:59:07.042Z')],
    ['2027-01-04T11:59:07+01:00 host vorn: x', Date.parse('2027-01-04T10:59:07Z')],
    ['Jan 04 11:30:00 mdc1 keelhubd[5]: vorn: x', local(2027, 0, 4, 11, 30, 0)],
    ['Jan  4 11:30:00 mdc1 keelhubd[5]: x', local(2027, 0, 4, 11, 30, 0)],
    ['Dec 31 23:00:00 mdc1 keelhubd[5]: last year', local(2026, 11, 31, 23, 0, 0)],
    ['Foo 04 11:30:00 x', null], ['vorn: [1/2] ERROR: no time', null], ['', null], ['2027-13-45T99:99:99Z x', null],
  ]) assert.equal(lineTime(line, now), want, line);

  const at = (ms) => new Date(now - ms).toISOString();
  const piece = [`${at(2 * ERROR_WINDOW_MS)} vorn: [1/2] ERROR: long ago`, `${at(60000)} vorn: [1/2] ERROR: a minute ago`,
    `${at(50000)} keelhubd: serving 2 plug-ins`, 'vorn: [1/2] ERROR: when?', `${at(1000)} keelhubd: accept failed: x`, ''].join('\n');
  // The end of the log, read first: only errors of the last hour whose time is known.
  let state = takePiece({}, piece, now, true);
  assert.deepEqual(state.lines.map((l) => l.text.slice(25)), ['vorn: [1/2] ERROR: a minute ago', 'keelhubd: accept failed: x']);
  // Written since: a line without a time is new; a line cut at the end waits for its rest.
  state = takePiece(state, 'vorn: [1/2] ERROR: undated\nvorn: [1/2] ERR', now + 5000, false);
  assert.deepEqual(state.lines.map((l) => [l.time, l.text.slice(-7)]).slice(-1), [[now + 5000, 'undated']]);
  assert.equal(state.carry, 'vorn: [1/2] ERR');
  state = takePiece(state, 'OR: the rest\n', now + 6000, false);
  assert.equal(state.lines[state.lines.length - 1].text, 'vorn: [1/2] ERROR: the rest');
  assert.equal(state.carry, '');
  // An hour later every one of them has gone.
  assert.deepEqual(takePiece(state, '', now + 6000 + ERROR_WINDOW_MS + 1, false).lines, []);

  // A large SAN's logs are read less often: two a second at the most.
  for (const [n, want] of [[0, 10], [4, 10], [16, 10], [21, 11], [128, 64]]) assert.equal(errorPollSeconds(n), want, `${n} logs`);
  // Each computer's keelhubd log where it is listed, else its system log.
  assert.deepEqual(logsToWatch({
    'talmoFSSLog@mdc1@CONTROLLER': 'file://localhost/var/log/system.log',
    'keelhubdLog@mdc1@CONTROLLER': 'file://localhost/var/log/keelhubd.log',
    'talmoFSSLog@client10@CLIENT': 'file://10.0.0.10/var/log/system.log',
    'talmoFSSLog@client2@CLIENT': 'file://10.0.0.2/var/log/system.log',
    'talmoVolLog@mdc1@CONTROLLER': 'file://localhost/x', 'odd': 'x', 'keelhubdLog@x@CLIENT': 5,
  }).map((l) => [l.name, l.path]), [['client2', 'file://10.0.0.2/var/log/system.log'], ['client10', 'file://10.0.0.10/var/log/system.log'],
    ['mdc1', 'file://localhost/var/log/keelhubd.log']]);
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
    // Refused before anything changed: the daemon's reason, not the computers' files.
    [{ writeStatus: 100005, writeReason: 'the label "-x" of Disk_/dev/disk2 is not usable', writeResults: [] }, 'error',
      'Nothing was written (status 100005'],
  ]) {
    const [t, line] = writeSummary(reply);
    assert.equal(t, tone);
    assert.ok(line.startsWith(start), line);
  }
  assert.equal(statusText(100049), 'status 100049: the volume\'s configuration is being updated, so its state was not changed');
});

test('buttons follow the state; charts carry units', () => {
  assert.deepEqual(actionsFor('RUNNING'), ['Stop', 'Restart']);
  assert.deepEqual(actionsFor('STOPPED'), ['Start', 'Delete']);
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
  assert.equal(planOf({ writeStatus: 100042, writeReason: 'FreeSpaceThreshold is not a whole percentage', volumes: [] }).reason, 'FreeSpaceThreshold is not a whole percentage');
  assert.equal(plan.refused, true);
  for (const [i, start] of [[0, 'grown in place; its data stays (a new storage pool'], [1, 'made anew: ALL ITS DATA IS ERASED'],
    [2, 'deleted with its data on every computer: ALL ITS DATA IS ERASED'], [3, 'no change'],
    [4, 'refused (status 100009: the properties could not be sent to the computers): not stored on mdc2']]) {
    assert.ok(plan.volumes[i].text.startsWith(start), plan.volumes[i].text);
  }
  assert.deepEqual(plan.computers.map((c) => [c.ok, c.text]), [[true, 'replaces or removes Media.cfg, fsmlist'],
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

test('a write that can go ahead is asked for as planned; stale settings are not offered', () => {
  const plan = (volumes, computers = [], writeStatus = 0) => planOf({ writeStatus, volumes, computers });
  for (const [name, p, want] of [
    ['a remake names what it erases', plan([{ name: 'vol1', action: 'remake', reason: 'block size', status: 0 }]), 'This destroys the data of vol1. Write anyway?'],
    ['an update counts its volume and computers', plan([{ name: 'vol1', action: 'update', status: 0 }, { name: 'vol2', action: 'none', status: 0 }],
      [{ ipAddress: 'a', files: ['vol1.cfg'] }, { ipAddress: 'b', files: [] }]), 'Write as planned: 1 volume change(s), 1 computer(s) with changed files.'],
    ['a refused remake destroys nothing', plan([{ name: 'vol1', action: 'remake', status: 100009 }]),
      'Write as planned: 0 volume change(s), 0 computer(s) with changed files. The refused volume changes are not made.'],
    ['settings changed since they were read', plan([{ name: 'vol1', action: 'remake', status: 0 }], [], 100055), ''],
  ]) assert.equal(confirmationOf(p), want, name);
  // What the plan destroys is written only while it is stopped.
  const destroying = { writeStatus: 0, volumes: [{ name: 'vol1', action: 'remake', status: 0 }, { name: 'old', action: 'delete', status: 0 }, { name: 'vol2', action: 'update', status: 0 }] };
  for (const [states, blocked] of [
    [{ vol1: 'STOPPED', old: 'STOPPED' }, []],
    [{ vol1: 'RUNNING', old: 'STOPPED', vol2: 'RUNNING' }, [{ name: 'vol1', state: 'RUNNING' }]],
    [{ vol1: 'STOPPED', old: '' }, [{ name: 'old', state: 'unknown' }]],
  ]) {
    const p = planOf(destroying, states);
    assert.deepEqual(p.blocked, blocked, JSON.stringify(states));
    assert.equal(confirmationOf(p) === '', blocked.length > 0, JSON.stringify(states));
  }
  // The daemon's own word that a volume runs blocks it whatever was read.
  const refusedRunning = planOf({ writeStatus: 100056, volumes: [{ name: 'vol1', action: 'remake', status: 100056, reason: 'it is running' }] }, { vol1: 'STOPPED' });
  assert.deepEqual(refusedRunning.blocked, [{ name: 'vol1', state: 'RUNNING' }]);
  assert.equal(confirmationOf(refusedRunning), '');
  assert.equal(plan([{ name: 'v', action: 'none', status: 0 }], [{ ipAddress: 'a', files: [] }]).changes, false);
  const [tone, line] = writeSummary({ writeStatus: 100055, writeResults: [] });
  assert.deepEqual([tone, line.startsWith('Nothing was written: the settings changed')], ['error', true]);
});

const sanSettings = {
  Disks: [
    { _id_: 'Disk_/dev/disk2', name: 'LUN1', size: 65536, sectorSize: 512 },
    { _id_: 'Disk_/dev/disk3', name: 'LUN2', size: 65536, sectorSize: 512 },
    { _id_: 'Disk_/dev/disk4', name: 'LUN4', size: { $integer: '131072' }, sectorSize: 512 },
    { _id_: 'Disk_/dev/disk5', name: 'LUN10', size: 262144, sectorSize: 512 },
    { _id_: 'Disk_/dev/disk6', name: 'LUN5', size: 100000, sectorSize: 4096 },
    { _id_: 'Disk_/dev/disk7', name: '', size: 65536, sectorSize: 512, unlabeled: true },
  ],
  Volumes: [{ _id_: 'Volume_vol1', Name: 'vol1', Disks: [{ Disk: 'LUN1', _id_: 'Disk_LUN1' }],
    StripeGroups: [{ _id_: 'StripeGroup_MD', Nodes: [{ _id_: 'Node_LUN1', NodeDiskDevice: 'LUN1', NodeRotationIndex: 0 }] }] }],
  Computers: [{ ipAddress: '10.0.0.1', properties: { role: 'CONTROLLER' } }],
};

test('the LUNs a new volume can take: labeled ones, those of a volume marked', () => {
  assert.deepEqual(lunChoices(sanSettings).map((l) => [l.label, l.sectors, l.sectorSize, l.usedBy]), [
    ['LUN1', 65536, 512, 'vol1'], ['LUN2', 65536, 512, ''], ['LUN4', 131072, 512, ''], ['LUN5', 100000, 4096, ''], ['LUN10', 262144, 512, '']]);
});

const group = (name, luns, over = {}) => ({ name, luns, metadata: false, journal: false, exclusive: false, breadth: 64, ...over });
const goodForm = () => ({ name: 'media', blockSize: 16384, groups: [group('MetadataAndJournal', ['LUN2'], { metadata: true, journal: true, exclusive: true, breadth: 16 }), group('Data', ['LUN4', 'LUN10'])] });

test('a new volume is checked as the volume maker checks it', () => {
  const with_ = (change) => { const f = goodForm(); change(f); return f; };
  for (const [name, form, want] of [
    ['a good form', goodForm(), []],
    ['one group for everything', with_((f) => { f.groups = [group('All', ['LUN2'], { metadata: true, journal: true })]; }), []],
    ['no name', with_((f) => { f.name = ''; }), ['The volume needs a name.']],
    ['a name with a blank', with_((f) => { f.name = 'my vol'; }), ['"my vol" is not a volume name: letters, digits, "_", "." and "-" only.']],
    ['a name taken, in other letters', with_((f) => { f.name = 'VOL1'; }), ['A volume named VOL1 exists already.']],
    ['a block size that is no power of two', with_((f) => { f.blockSize = 5000; }), ['The block size is a power of two from 4 KiB to 512 KiB.']],
    ['no group', with_((f) => { f.groups = []; }), ['The volume needs at least one stripe group.']],
    ['a LUN of another volume', with_((f) => { f.groups[1].luns.push('LUN1'); }), ['LUN LUN1 belongs to volume vol1.']],
    ['a LUN twice', with_((f) => { f.groups[1].luns.push('LUN2'); }), ['LUN LUN2 is in both MetadataAndJournal and Data.']],
    ['an unknown LUN', with_((f) => { f.groups[1].luns = ['LUN9']; }), ['No LUN is labeled LUN9.']],
    ['a group without LUNs', with_((f) => { f.groups[1].luns = []; }), ['Stripe group Data has no LUN.']],
    ['mixed sector sizes', with_((f) => { f.groups[1].luns.push('LUN5'); }), ['The LUNs of Data have different sector sizes.']],
    ['two groups of one name', with_((f) => { f.groups[1].name = 'metadataandjournal'; }), ['Two stripe groups are named metadataandjournal.']],
    ['a group name with a bracket', with_((f) => { f.groups[1].name = 'Data]'; }), ['"Data]" is not a stripe group name: letters, digits, "_", "." and "-" only.']],
    ['a zero breadth', with_((f) => { f.groups[1].breadth = '0'; }), ['The stripe breadth of Data is a whole number of blocks from 1.']],
    ['no journal', with_((f) => { f.groups[0].journal = false; }), ['One stripe group must hold the journal.']],
    ['two journals', with_((f) => { f.groups[1].journal = true; }), ['Only one stripe group can hold the journal.']],
    ['no metadata', with_((f) => { f.groups[0].metadata = false; }), ['One stripe group at least must hold the metadata.']],
    ['no room for data', with_((f) => { f.groups[1].exclusive = true; }), ['Every stripe group is exclusive: no group is left for user data.']],
  ]) assert.deepEqual(volumeProblems(form, sanSettings), want, name);
});

test('a new volume as writeSettings takes it', () => {
  const v = newVolume(goodForm(), sanSettings);
  assert.equal(v._newid_, 'YES');
  assert.deepEqual([v._id_, v.Name, v.Globals.FsBlockSize], ['Volume_media', 'media', 16384]);
  // A disk type per group, as large as its smallest LUN.
  assert.deepEqual(v.DiskTypes, [
    { DiskType: 'MetadataAndJournalType', Sectors: 65536, SectorSize: 512, _id_: 'DiskType_MetadataAndJournalType' },
    { DiskType: 'DataType', Sectors: 131072, SectorSize: 512, _id_: 'DiskType_DataType' }]);
  assert.deepEqual(v.Disks.map((d) => [d._id_, d.Disk, d.Type, d.Status]), [
    ['Disk_LUN2', 'LUN2', 'MetadataAndJournalType', true], ['Disk_LUN4', 'LUN4', 'DataType', true], ['Disk_LUN10', 'LUN10', 'DataType', true]]);
  const [md, data] = v.StripeGroups;
  assert.deepEqual([md._id_, md.Metadata, md.Journal, md.Exclusive, md.StripeBreadth], ['StripeGroup_MetadataAndJournal', true, true, true, 16]);
  assert.deepEqual([data.Metadata, data.Journal, data.Exclusive, data.StripeBreadth], [false, false, false, 64]);
  assert.deepEqual(data.Nodes, [{ _id_: 'Node_LUN4', NodeDiskDevice: 'LUN4', NodeRotationIndex: 0 }, { _id_: 'Node_LUN10', NodeDiskDevice: 'LUN10', NodeRotationIndex: 1 }]);
  const request = newVolumeSettings(v, sanSettings);
  assert.deepEqual(Object.keys(request).sort(), ['Computers', 'Volumes']);
  assert.deepEqual(request.Computers, sanSettings.Computers);
  assert.deepEqual(request.Volumes, [v]);
  assert.deepEqual(deleteVolumeSettings('vol1', sanSettings), { Volumes: [{ _id_: 'Volume_vol1', _obsoleteid_: 'YES' }], Computers: sanSettings.Computers });
});
