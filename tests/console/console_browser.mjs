// The web console in a real browser (the system's Chromium, driven by
// playwright-core), against keelhubd on the test bed, as an administrator
// would use it. Run from the console namespace by console_browser_test.cpp:
//
//   node console_browser.mjs   with, in the environment,
//   CONSOLE_URL        https://ADDRESS:311/
//   CONSOLE_USER       the administrator
//   CONSOLE_PASSWORD   its password
//   CONSOLE_COMPUTERS  how many computers the SAN page must show
//   CONSOLE_ROOT       the root of the computer served from (its sessions, its log)
//   CONSOLE_ARTIFACTS  where the screenshots go
//   CONSOLE_VOLUME     a volume to start and stop ("" for none)
//   CONSOLE_RELAY      the mail relay that takes the test message ("": none,
//                      the page must then say the message was not sent)
//   CONSOLE_MODULES    the node_modules holding playwright-core
//   CONSOLE_MOUNT_ON   the address of a computer to mount the volume on ("": none)
//   CONSOLE_GUEST, CONSOLE_GUEST_PASSWORD  a user outside the administrators
//   CONSOLE_CONTROLLER_ROOTS  the controllers' roots, ':' between them (their
//                      volume files are compared before and after a write)
//   CONSOLE_SPARE_LUNS the labels of LUNs no volume uses, ',' between them
//                      (a new volume is made of them; "" for none)
//   CONSOLE_ERROR_LOG  name=file: the keelhubd log of a computer, where an
//                      error line is written ("" for none)
//
// It asks its runner to make the volume's notifications reach nobody (the
// mail system broken, the volume full) by writing ARTIFACTS/mailbreak.request
// and waits for ARTIFACTS/mailbreak.done.
// It asks its runner to take the computer down by writing ARTIFACTS/down.request
// and waits for ARTIFACTS/down.done. Prints "ok: ..." lines and one "measured: ..."
// line; exits non-zero on the first failure.
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const env = (name, fallback) => {
  const v = process.env[name] ?? fallback;
  if (v === undefined) throw new Error(`${name} is not set`);
  return v;
};
const url = env('CONSOLE_URL');
const user = env('CONSOLE_USER');
const password = env('CONSOLE_PASSWORD');
const computers = Number(env('CONSOLE_COMPUTERS', '4'));
const root = env('CONSOLE_ROOT');
const sessions = join(root, 'var/keelhubd/sessions');
const artifacts = env('CONSOLE_ARTIFACTS');
const volume = env('CONSOLE_VOLUME', '');
const relay = env('CONSOLE_RELAY', '');
const mountOn = env('CONSOLE_MOUNT_ON', '');
const guest = env('CONSOLE_GUEST', '');
const guestPassword = env('CONSOLE_GUEST_PASSWORD', '');
const cutAddress = env('CONSOLE_CUT_ADDRESS', '');
const controllerRoots = env('CONSOLE_CONTROLLER_ROOTS', '').split(':').filter(Boolean);
const spareLuns = env('CONSOLE_SPARE_LUNS', '').split(',').filter(Boolean);
const [errorComputer, errorLog] = env('CONSOLE_ERROR_LOG', '').split('=');
const { chromium } = createRequire(join(env('CONSOLE_MODULES'), 'index.js'))('playwright-core');

const browserPath = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const browser = await chromium.launch({ executablePath: browserPath, args, headless: true });
const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
const problems = [];
page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
page.on('pageerror', (e) => problems.push(String(e)));
const external = [];
const missing = [];
page.on('response', (r) => { if (r.status() === 404) missing.push(r.url()); });
page.on('request', (r) => { if (!r.url().startsWith(url)) external.push(r.url()); });
// What the page and its assets weigh as served (compressed where the daemon
// compresses), until the login form is drawn.
const served = [];
page.on('requestfinished', (r) => { if (r.url().startsWith(url) && !r.url().includes('/commands/')) served.push(r); });

let step = '';
const ok = (what) => console.log(`ok: ${what}`);
async function shot(name) { await page.screenshot({ path: join(artifacts, `${name}.png`), fullPage: true }); }
async function expectText(selector, text, timeout = 15000) {
  await page.locator(selector, { hasText: text }).first().waitFor({ timeout });
}
async function ready(name, timeout = 30000) {
  await page.waitForFunction((n) => document.getElementById('view').dataset.ready === n ||
    document.getElementById('view').dataset.ready === 'error', name, { timeout });
  return page.evaluate(() => document.getElementById('view').dataset.ready);
}
async function logIn(name, pass) {
  await page.fill('input[name=user]', name);
  await page.fill('input[name=password]', pass);
  await page.click('#login button[type=submit]');
}
// A volume's file on every controller ('' where there is none).
function volumeFiles(name) {
  return controllerRoots.map((r) => {
    const path = join(r, 'Library/Filesystems/Vorn/config', `${name}.cfg`);
    return existsSync(path) ? readFileSync(path, 'utf8') : '';
  });
}
function sameFiles(before, name, what) {
  const now = volumeFiles(name);
  now.forEach((f, i) => { if (f !== before[i]) throw new Error(`${what}: ${name}.cfg changed on ${controllerRoots[i]}`); });
}
// Writes text from the settings editor: the preview's plan, in which the
// volume's row must carry action; nothing is written before the confirmation.
async function previewSettings(settings, name, action) {
  await page.locator('#settings').fill(JSON.stringify(settings, null, 2));
  await page.click('#write-settings');
  const row = page.locator(`#write-plan tr.plan-volume[data-name="${name}"]`);
  await row.waitFor({ timeout: 60000 });
  const got = await row.getAttribute('data-action');
  if (got !== action) throw new Error(`the plan of ${name}: ${got} (${await row.textContent()}), not ${action}`);
  return row;
}
async function confirmWrite(verb) {
  await page.click('#write-planned');
  const dialog = page.locator('dialog.confirm[open]');
  await dialog.waitFor({ timeout: 5000 });
  const said = await dialog.textContent();
  await dialog.getByRole('button', { name: verb, exact: true }).click();
  return said;
}
// The volumes page shows the volume in state, no action under way.
function settledState(name, state) {
  return page.waitForFunction(([v, st]) => {
    const r = document.querySelector(`tr.volume[data-name="${v}"]`);
    return r && r.querySelector('.state').textContent === st && !r.querySelector('.progress.busy');
  }, [name, state], { timeout: 90000 });
}
// Stop or Start on the volumes page, then back to the page named.
async function volumeTo(name, button, state, back) {
  await page.click('#nav-volumes');
  await ready('volumes');
  await page.locator(`tr.volume[data-name="${name}"]`).getByRole('button', { name: button, exact: true }).click();
  if (button !== 'Start') await page.locator('dialog.confirm[open]').getByRole('button', { name: button, exact: true }).click();
  await settledState(name, state);
  await page.click(`#nav-${back}`);
  await ready(back);
}
async function post(path, session) {
  // From outside the page: what the daemon says to a session ID.
  return page.evaluate(async ([p, s]) => {
    const r = await fetch(p, { method: 'POST', headers: { 'X-Keelhub-Session': s, Accept: 'application/json', 'Content-Type': 'application/json' }, body: '{"command":"getState"}' });
    return { status: r.status, body: await r.text() };
  }, [path, session]);
}

try {
  step = 'the page loads';
  const response = await page.goto(url);
  const policy = response.headers()['content-security-policy'] || '';
  if (!policy.includes("default-src 'none'")) throw new Error(`no strict policy: ${policy}`);
  await page.locator('#login').waitFor();
  ok('login form shown under a strict Content-Security-Policy');
  await page.waitForLoadState('load');
  let weight = 0;
  for (const r of served) { const z = await r.sizes(); weight += z.responseBodySize + z.responseHeadersSize; }
  if (!(weight > 0) || weight > 300 * 1024) throw new Error(`the page with its assets is ${weight} bytes as served`);
  ok(`the page with its ${served.length} assets is ${weight} bytes as served`);

  step = 'a wrong password';
  await logIn(user, `${password}-wrong`);
  await expectText('#login-message', 'user name or password was refused');
  await shot('login-refused');
  ok('a wrong password is refused with a clear message');

  step = 'the SAN page';
  const started = Date.now();
  await logIn(user, password);
  await ready('san');
  const drawn = Date.now() - started;
  const rows = await page.locator('#computers tr.computer').count();
  if (rows !== computers) throw new Error(`${rows} computers shown, not ${computers}`);
  const reachable = await page.locator('#computers td.good').count();
  await shot('san');
  ok(`the SAN page lists ${rows} computers (${reachable} reachable)`);
  const cookies = await context.cookies();
  if (cookies.length) throw new Error(`the console set cookies: ${JSON.stringify(cookies)}`);
  const session = await page.evaluate(() => sessionStorage.getItem('keelhub.session'));
  if (!session) throw new Error('no session kept in sessionStorage');
  ok('the session is kept in sessionStorage, no cookie');
  // At 1280x800 and in a narrow window the page fits its width; the table
  // sorts by a column's head.
  for (const [width, height] of [[1280, 800], [420, 800]]) {
    await page.setViewportSize({ width, height });
    const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    await shot(`san-${width}x${height}`);
    if (over > 0) throw new Error(`at ${width}x${height} the page is ${over} px wider than the window`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.click('#computers th:has-text("Computer")');
  await page.click('#computers th:has-text("Computer")');
  const names = await page.locator('#computers tr.computer td:first-child').allTextContents();
  // Names sort as a person reads them: client2 before client10.
  const down = [...names].sort((a, b) => b.localeCompare(a, undefined, { numeric: true }));
  if (names.join() !== down.join()) throw new Error(`sorted down by name: ${names.join(', ')}`);
  ok('the SAN page fits 1280x800 and a narrow window, and sorts by a column');
  // The SAN page again, now on the sessions the first fan-out left on every computer.
  await page.click('#nav-luns');
  await ready('luns');
  const again = Date.now();
  await page.click('#nav-san');
  await ready('san');
  const redrawn = Date.now() - again;

  step = 'the volumes page';
  await page.click('#nav-volumes');
  await ready('volumes');
  if (volume) {
    const row = () => page.locator(`tr.volume[data-name="${volume}"]`);
    await row().waitFor();
    const settled = (state) => settledState(volume, state);
    // From whatever state the volume is in, to running.
    if ((await row().getAttribute('data-state')) !== 'RUNNING') {
      await row().getByRole('button', { name: 'Start', exact: true }).click();
      await settled('RUNNING');
    }
    if (!(await row().getByRole('button', { name: 'Start', exact: true }).isDisabled())) throw new Error('Start is offered on a running volume');
    // Stop asks first; cancelled, nothing changes.
    await row().getByRole('button', { name: 'Stop', exact: true }).click();
    const dialog = page.locator('dialog.confirm[open]');
    await dialog.waitFor({ timeout: 5000 });
    if (!(await dialog.textContent()).includes(`Stop ${volume} on every controller`)) throw new Error(`the confirmation does not say what happens: ${await dialog.textContent()}`);
    await shot('confirm-stop');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    if ((await row().getAttribute('data-state')) !== 'RUNNING') throw new Error('a cancelled Stop changed the volume');
    ok('Stop asks for a confirmation naming what happens; Cancel leaves the volume running');
    for (const [button, state] of [['Stop', 'STOPPED'], ['Start', 'RUNNING'], ['Restart', 'RUNNING'], ['Stop', 'STOPPED']]) {
      await row().getByRole('button', { name: button, exact: true }).click();
      if (button !== 'Start') await page.locator('dialog.confirm[open]').getByRole('button', { name: button, exact: true }).click();
      await settled(state);
      const said = await row().textContent();
      const other = state === 'RUNNING' ? 'STOPPED' : 'RUNNING';
      if (said.includes(other)) throw new Error(`after ${button} the row says ${said}`);
      ok(`${button} makes ${volume} ${state}, and the row says only ${state}`);
    }
    step = 'the health summary shows the stopped volume';
    const stoppedAt = Date.now();
    await expectText('#health', `${volume} is stopped`, 10000);
    await shot('health-stopped');
    ok(`the health summary names the stopped volume after ${Date.now() - stoppedAt} ms`);
    await row().getByRole('button', { name: 'Start', exact: true }).click();
    await settled('RUNNING');
    await expectText('#volumes td.capacity', 'free of', 5000);
    ok('the volume\'s used and free space are shown');
    if (mountOn) {
      step = 'mounting the volume on a computer';
      await row().locator('button.link').click();
      const computer = page.locator(`.volume-computers tr.volume-computer[data-address="${mountOn}"]`);
      await computer.waitFor({ timeout: 60000 });
      for (const [button, state] of [['Mount', 'mounted read-write'], ['Unmount', 'not mounted']]) {
        await computer.getByRole('button', { name: button, exact: true }).click();
        if (button === 'Unmount') {
          const ask = page.locator('dialog.confirm[open]');
          await ask.waitFor({ timeout: 5000 });
          if (!(await ask.textContent()).includes(`Unmount ${volume} on`)) throw new Error(`the unmount confirmation: ${await ask.textContent()}`);
          await ask.getByRole('button', { name: 'Unmount', exact: true }).click();
        }
        await page.waitForFunction(([a, s]) => {
          const r = document.querySelector(`.volume-computers tr.volume-computer[data-address="${a}"]`);
          return r && r.querySelector('.mount').textContent === s;
        }, [mountOn, state], { timeout: 90000 });
        ok(`${button} on ${mountOn}: ${volume} is ${state} there`);
        if (button === 'Mount') await shot('volume-computers');
      }
    }
  }
  await shot('volumes');

  for (const [id, check] of [
    ['luns', async () => {
      await page.locator('#luns tr.lun').first().waitFor();
      // Sorted down by label, and still after the next refresh redraws it.
      await page.click('#luns th:has-text("Label")');
      await page.click('#luns th:has-text("Label")');
      const labels = () => page.locator('#luns tr.lun td:first-child').allTextContents();
      const first = await labels();
      const down = [...first].sort((a, b) => b.localeCompare(a, undefined, { numeric: true }));
      if (first.join() !== down.join()) throw new Error(`LUNs sorted down by label: ${first.join(', ')}`);
      await page.evaluate(() => new Promise((resolve) => {
        new MutationObserver((_, o) => { o.disconnect(); resolve(); }).observe(document.getElementById('view'), { childList: true });
      }));
      if ((await labels()).join() !== down.join()) throw new Error(`LUNs after a refresh: ${(await labels()).join(', ')}`);
    }],
    ['history', async () => {
      await page.locator('#plot[data-samples]').waitFor({ timeout: 20000 });
      const n = Number(await page.locator('#plot').getAttribute('data-samples'));
      if (!(n > 0)) throw new Error('the plot has no samples');
      const series = Number(await page.locator('#plot').getAttribute('data-series'));
      if (series !== computers) throw new Error(`${series} series on the chart, not one for each of ${computers} computers`);
      if (!(await page.locator('#plot').getAttribute('data-unit'))) throw new Error('the chart has no unit');
      await expectText('#plot .u-legend', 'mdc1', 2000);
    }],
    ['logs', async () => {
      await page.locator('#logtext').waitFor();
          const line = `console test line ${Date.now()}`;
      // The log shown is a file of mdc1 ("file://localhost/var/log/..."): one more line in it.
      const shown = (await page.locator('#logtext').getAttribute('data-path')) || '';
      const path = shown.replace(/^file:\/\/[^/]*/, '');
      if (!path.startsWith('/')) throw new Error(`the log shown is not a file: ${shown}`);
      appendFileSync(join(root, path), `${line}\n`);
      await page.waitForFunction((t) => document.getElementById('logtext').textContent.includes(t), line, { timeout: 20000 });
    }],
    ['notifications', async () => {
      if (relay) {
        await page.fill('#relay', relay);
        await page.fill('#sender', 'vorn@example.com');
      }
      await page.fill('#recipients', 'ops@example.com');
      // Low free space is reported (the volume has plenty until it is filled).
      await page.fill('#threshold', '20');
      await page.click('#save-notifications');
      await expectText('#view .progress', 'Saved', 60000);
      await page.click('#test-message');
      await page.locator('#view .progress.done, #view .progress.error').first().waitFor({ timeout: 60000 });
      if (relay) {
        await expectText('#view .progress', 'The test message was sent', 1000);
      } else {
        await expectText('#view .progress', 'The test message was not sent', 1000);
        console.log('not tested: the test message reaching a mail sink (no relay on this test bed)');
      }
    }],
    ['settings', async () => {
      const editor = page.locator('#settings');
      const original = await editor.inputValue();
      await editor.fill('{"Volumes": [');
      await expectText('#view p.error', 'Not JSON');
      if (!(await page.getByRole('button', { name: 'Write to every computer' }).isDisabled())) throw new Error('bad JSON can be written');
      // A new SAN name with the computers as read: every computer takes it, and
      // the settings read back carry it.
      const read = JSON.parse(original);
      await editor.fill(JSON.stringify({ SANInfo: { ...(read.SANInfo || {}), name: 'console test' }, Computers: read.Computers }, null, 2));
      await page.getByRole('button', { name: 'Write to every computer' }).click();
      // With a preview: its plan, then a confirmation; without one a
      // confirmation that says so. Nothing is written before it.
      await page.locator('dialog.confirm[open], #write-plan').first().waitFor({ timeout: 60000 });
      if (await page.locator('#write-plan').count()) {
        await shot('settings-plan');
        await page.click('#write-planned');
        await page.locator('dialog.confirm[open]').waitFor({ timeout: 5000 });
      } else if (!(await page.locator('dialog.confirm[open]').textContent()).includes('cannot preview')) {
        throw new Error('a write without a preview does not say so');
      }
      await page.locator('dialog.confirm[open]').getByRole('button', { name: 'Write', exact: true }).click();
      await page.locator('#view .progress.done, #view .progress.error').first().waitFor({ timeout: 120000 });
      await expectText('#view .progress', 'The settings were written', 1000);
      const results = await page.locator('#write-results tbody tr').count();
      if (results !== computers) throw new Error(`${results} computers reported, not ${computers}`);
      await shot('settings-written');
      await page.click('#nav-san');
      await ready('san');
      await page.click('#nav-settings');
      await ready('settings');
      const again = JSON.parse(await page.locator('#settings').inputValue());
      if (!again.SANInfo || again.SANInfo.name !== 'console test') throw new Error(`the SAN name read back: ${JSON.stringify(again.SANInfo)}`);
      if (!volume || !controllerRoots.length) return;
      const vol = (settings) => (settings.Volumes || []).find((v) => v.Name === volume);
      const before = volumeFiles(volume);
      if (before.some((f) => !f)) throw new Error(`${volume}.cfg is missing on a controller`);
      // A new block size remakes the volume: the plan says its data is
      // erased; while the volume runs it is not offered for writing.
      const remade = structuredClone(again);
      const size = vol(remade).Globals.FsBlockSize;
      vol(remade).Globals.FsBlockSize = size * 4;
      await previewSettings(remade, volume, 'remake');
      await expectText('#write-plan .plan-blocked', `Stop ${volume} first (it is RUNNING)`, 5000);
      if (await page.locator('#write-planned').count()) throw new Error('the remake of a running volume is offered for writing');
      await shot('settings-plan-remake-running');
      sameFiles(before, volume, 'the preview of a remake');
      ok(`the remake of ${volume} while it runs is shown and not offered for writing`);
      // Stopped, it is offered; a cancelled confirmation writes nothing.
      await volumeTo(volume, 'Stop', 'STOPPED', 'settings');
      const row = await previewSettings(remade, volume, 'remake');
      if (!(await row.textContent()).includes('ALL ITS DATA IS ERASED')) throw new Error(`the remake's row: ${await row.textContent()}`);
      await expectText('#plan-destroys', `destroys the data of ${volume}`, 1000);
      if (!(await page.locator('#write-planned').getAttribute('class')).includes('danger')) throw new Error('the remake is offered as a harmless write');
      await shot('settings-plan-remake');
      sameFiles(before, volume, 'the preview of a remake');
      const asked = await confirmWrite('Cancel');
      if (!asked.includes(`destroys the data of ${volume}`)) throw new Error(`the remake's confirmation: ${asked}`);
      await page.click('#drop-plan');
      await expectText('#view .progress', 'Nothing was written', 1000);
      sameFiles(before, volume, 'a cancelled remake');
      ok(`a new block size of ${volume} is planned as a remake that erases its data; cancelled, no controller's file changes`);
      await volumeTo(volume, 'Start', 'RUNNING', 'settings');
      // More log files: an update, written once confirmed; the page then
      // shows the settings as written.
      const updated = structuredClone(again);
      vol(updated).Globals.MaxLogs = 7;
      await previewSettings(updated, volume, 'update');
      // Edited after its preview, the plan goes and cannot be written.
      await page.locator('#settings').fill(`${JSON.stringify(updated, null, 2)}\n`);
      await expectText('#view .progress', 'Changed since the preview', 1000);
      if (await page.locator('#write-planned').count()) throw new Error('a plan stays offered after the settings were edited');
      await page.click('#write-settings');
      await page.locator(`#write-plan tr.plan-volume[data-name="${volume}"][data-action="update"]`).waitFor({ timeout: 60000 });
      sameFiles(before, volume, 'the preview of an update');
      await confirmWrite('Write');
      await page.locator('#view .progress.done, #view .progress.error').first().waitFor({ timeout: 120000 });
      await expectText('#view .progress', 'The settings were written', 1000);
      const written = JSON.parse(await page.locator('#settings').inputValue());
      if (vol(written).Globals.MaxLogs !== 7 || vol(written).Globals.FsBlockSize !== size) throw new Error(`the page shows ${JSON.stringify(vol(written).Globals)}`);
      volumeFiles(volume).forEach((f, i) => { if (!/^MaxLogs\s+7$/m.test(f)) throw new Error(`${volume}.cfg on ${controllerRoots[i]}: ${f}`); });
      // The computers as the write answered them, shown by name.
      const shownNames = await page.locator('#computer-roles tbody tr td:first-child').allTextContents();
      const byName = [...shownNames].sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
      if (shownNames.length !== computers || shownNames.join() !== byName.join()) throw new Error(`the computers after the write: ${shownNames.join(', ')}`);
      await shot('settings-updated');
      // The settings as shown are the current ones: previewed again, they change nothing.
      await page.click('#write-settings');
      await page.locator('#write-plan').waitFor({ timeout: 60000 });
      const plan = await page.locator('#write-plan').textContent();
      if (/changed since|update|remake/.test(plan)) throw new Error(`the settings as written, previewed again: ${plan}`);
      await page.click('#drop-plan');
      ok(`more log files for ${volume} are planned as an update and written to every controller once confirmed; the page then shows them`);
    }],
    ['newvolume', async () => {
      if (spareLuns.length < 2) { console.log('not tested: a new volume (no spare LUNs)'); return; }
      await page.fill('#volume-name', 'media');
      await expectText('#volume-problems', 'has no LUN', 1000);
      if (!(await page.locator('#create-volume').isDisabled())) throw new Error('a volume without LUNs can be written');
      await page.check(`.stripe-group[data-index="0"] input[value="${spareLuns[0]}"]`);
      await page.check(`.stripe-group[data-index="1"] input[value="${spareLuns[1]}"]`);
      if (await page.locator('#volume-problems li').count()) throw new Error(`problems: ${await page.locator('#volume-problems').textContent()}`);
      if (await page.locator(`.stripe-group input[value="${spareLuns[0]}"][disabled]`).count()) throw new Error('a spare LUN is shown as used');
      for (const [width, height] of [[1280, 800], [420, 800]]) {
        await page.setViewportSize({ width, height });
        const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        if (over > 0) throw new Error(`at ${width}x${height} the new volume form is ${over} px wider than the window`);
      }
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.click('#create-volume');
      const row = page.locator('#write-plan tr.plan-volume[data-name="media"]');
      await row.waitFor({ timeout: 60000 });
      if ((await row.getAttribute('data-action')) !== 'create') throw new Error(`the new volume's plan: ${await row.textContent()}`);
      if (volumeFiles('media').some(Boolean)) throw new Error('the preview wrote the new volume\'s file');
      await shot('newvolume-plan');
      await confirmWrite('Write');
      await page.locator('#view .progress.done, #view .progress.error').first().waitFor({ timeout: 120000 });
      await expectText('#view .progress', 'The settings were written', 1000);
      volumeFiles('media').forEach((f, i) => {
        if (!f.includes('[StripeGroup MetadataAndJournal]') || !f.includes(`Node ${spareLuns[1]} 0`)) throw new Error(`media.cfg on ${controllerRoots[i]}: ${f}`);
      });
      // The form drawn again knows the new volume: its LUNs are taken.
      await page.locator(`.stripe-group input[value="${spareLuns[0]}"][disabled]`).first().waitFor({ timeout: 5000 });
      await expectText('#volume-made', 'media is made and stays stopped', 1000);
      await expectText('#health #problems', 'media is stopped', 10000);
      await shot('newvolume-written');
      ok(`a new volume of ${spareLuns.join(' and ')} is planned as made, and written to every controller once confirmed`);
    }],
    ['volumes', async () => {
      if (spareLuns.length < 2) return;
      // The new volume is stopped: it can be deleted, the running one not.
      const row = (name) => page.locator(`tr.volume[data-name="${name}"]`);
      await row('media').waitFor({ timeout: 10000 });
      if (!(await row(volume).locator('button.delete').isDisabled())) throw new Error('Delete is offered on a running volume');
      const made = volumeFiles('media');
      await row('media').locator('button.delete').click();
      const plan = page.locator('#write-plan tr.plan-volume[data-name="media"]');
      await plan.waitFor({ timeout: 60000 });
      if ((await plan.getAttribute('data-action')) !== 'delete') throw new Error(`the plan of a delete: ${await plan.textContent()}`);
      await expectText('#plan-destroys', 'destroys the data of media', 1000);
      await shot('volume-delete-plan');
      const asked = await confirmWrite('Cancel');
      if (!asked.includes('destroys the data of media')) throw new Error(`the delete's confirmation: ${asked}`);
      sameFiles(made, 'media', 'a cancelled delete');
      await confirmWrite('Erase and write');
      await expectText('#volume-delete .progress', 'The settings were written', 120000);
      if (volumeFiles('media').some(Boolean)) throw new Error('media.cfg is still on a controller');
      await row('media').waitFor({ state: 'detached', timeout: 10000 });
      ok('deleting a stopped volume is planned as erasing its data, asked for, and once confirmed its file goes from every controller and its row from the page');
    }],
  ]) {
    step = `the ${id} page`;
    await page.click(`#nav-${id}`);
    const state = await ready(id);
    await shot(id);
    if (state === 'error') throw new Error(await page.locator('#view').textContent());
    await check();
    await shot(id);
    // Every page fits 1280x800 and a narrow window.
    for (const [width, height] of [[1280, 800], [420, 800]]) {
      await page.setViewportSize({ width, height });
      const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      if (over > 0) {
        await shot(`${id}-${width}x${height}`);
        throw new Error(`at ${width}x${height} the ${id} page is ${over} px wider than the window`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 900 });
    ok(`the ${id} page works, at 1280x800 and in a narrow window too`);
  }

  let noticed = 0;
  if (cutAddress) {
    step = 'a computer is cut off';
    await page.click('#nav-san');
    await ready('san');
    await expectText('#san-name', 'console test', 15000);
    ok('the SAN\'s name is in the page bar');
    writeFileSync(join(artifacts, 'cut.request'), '');
    for (let i = 0; i < 600 && !existsSync(join(artifacts, 'cut.done')); ++i) await new Promise((r) => setTimeout(r, 50));
    const cutAt = Date.now();
    await page.waitForFunction((a) => {
      const r = document.querySelector(`#computers tr.computer[data-address="${a}"]`);
      return r && /unreachable since/.test(r.querySelector('.reach').textContent) && /client2/.test(r.textContent)
        && /1 down/.test(document.getElementById('health-line').textContent);
    }, cutAddress, { timeout: 60000 });
    noticed = Date.now() - cutAt;
    await expectText('#health #problems', 'client2 (client) is unreachable since', 1000);
    await expectText('#updated', 'updated', 1000);
    await shot('san-cut');
    ok(`the cut computer shows as unreachable with its last known name and role, and in the summary, ${noticed} ms after the cut`);
  }

  // The runner's side of a request: write NAME.request, wait for NAME.done.
  const ask = async (name) => {
    writeFileSync(join(artifacts, `${name}.request`), '');
    for (let i = 0; i < 1200 && !existsSync(join(artifacts, `${name}.done`)); ++i) await new Promise((r) => setTimeout(r, 50));
    if (!existsSync(join(artifacts, `${name}.done`))) throw new Error(`the runner did not do ${name}`);
  };
  const problem = (text) => page.locator('#health #problems li a', { hasText: text }).first();
  if (volume) {
    step = 'a notification reaches nobody';
    await ask('mailbreak');
    const brokeAt = Date.now();
    await problem('reached nobody').waitFor({ timeout: 90000 });
    const said = await problem('reached nobody').textContent();
    if (!/: 1 notification \(low free space\) reached nobody and waits to be tried again/.test(said)) throw new Error(`the failed notification: ${said}`);
    await shot('health-notification-failed');
    await problem('reached nobody').click();
    if ((await ready('notifications')) !== 'notifications') throw new Error('the failed notification does not lead to the notifications page');
    ok(`a low-space notification that reached nobody is in the summary ${Date.now() - brokeAt} ms after the mail system broke, linked to the notifications page`);
  }
  if (errorLog) {
    step = 'an error in a log';
    // The computer's error lines as the summary counts them (it may have
    // some of its own already), on a line of its own or on the line that
    // many computers share: one more once the line is written.
    const counted = () => page.evaluate((name) => {
      for (const a of document.querySelectorAll('#health #problems li a')) {
        const t = a.textContent;
        const own = t.startsWith(`${name}: `) && /^[^:]+: (\d+) error lines? in its log/.exec(t);
        if (own) return Number(own[1]);
        const shared = /computers have error lines in their logs/.test(t) && new RegExp(`[(,] ?${name} (\\d+)[,)]`).exec(t);
        if (shared) return Number(shared[1]);
      }
      return 0;
    }, errorComputer);
    const before = await counted();
    const marker = `console test error ${Date.now()}`;
    appendFileSync(errorLog, `${new Date().toISOString()} vorn: [1/1] ERROR: ${marker}\n`);
    const wroteAt = Date.now();
    for (let i = 0; i < 300 && (await counted()) <= before; ++i) await new Promise((r) => setTimeout(r, 100));
    if ((await counted()) <= before) throw new Error(`the summary does not count the error in the log of ${errorComputer}: ${await page.locator('#health #problems').textContent()}`);
    const noticed = Date.now() - wroteAt;
    const link = page.locator('#health #problems li a', { hasText: 'in the last hour' }).filter({ hasText: errorComputer }).first();
    const said = await link.textContent();
    await shot('health-error');
    await link.click();
    await ready('logs');
    if (!(await page.locator('#errors-only').isChecked())) throw new Error('the logs page is not filtered by error lines');
    const shown = await page.locator('#logtext').getAttribute('data-path');
    if (!shown.endsWith('/var/log/keelhubd.log')) throw new Error(`the error's link shows ${shown}`);
    // The link leads to the log it quotes (the latest one's when many
    // computers share a line): the line is in that computer's log.
    const chosen = await page.locator('#log option:checked').textContent();
    if (!chosen.includes(errorComputer)) {
      if (said.startsWith(`${errorComputer}: `)) throw new Error(`the link of ${errorComputer}'s errors shows ${chosen}`);
      await page.selectOption('#log', { label: (await page.locator('#log option', { hasText: `keelhubdLog · ${errorComputer} ·` }).textContent()) });
    }
    await page.waitForFunction((t) => document.getElementById('logtext').textContent.includes(t), marker, { timeout: 20000 });
    const lines = (await page.locator('#logtext').textContent()).split('\n').filter(Boolean);
    const other = lines.filter((l) => !/\b(error|fail(ed|ure)?|fatal|panic|critical)\b/i.test(l));
    if (other.length) throw new Error(`the filtered log shows lines without an error: ${other.slice(0, 3).join(' | ')}`);
    await shot('logs-errors');
    ok(`an error line in the log of ${errorComputer} is counted in the summary ${noticed} ms after it was written ("${said.slice(0, 70)}..."), linked to the log it quotes filtered by error lines`);
  }

  step = 'logging out';
  await page.click('#logout');
  await expectText('#login-message', 'logged out');
  for (const id of ['#bar', '#nav', '#health']) {
    if (await page.locator(id).isVisible()) throw new Error(`the logged-out page shows ${id}`);
  }
  if ((await page.locator('#login-message').getAttribute('class')) !== 'info') throw new Error('"You are logged out." is shown as an error');
  await shot('logged-out');
  ok('the logged-out page shows no navigation and no health summary');
  const after = await post('/commands/keelhub_talmofss', session);
  if (after.status !== 401 || !after.body.includes('SESSION_UNKNOWN')) throw new Error(`the old session still served: ${after.status} ${after.body}`);
  ok('logging out ends the session on the daemon (the old session is refused)');

  if (guest) {
    step = 'a user who is not an administrator';
    await logIn(guest, guestPassword);
    await ready('san');
    // Only "getLocalProperties" is served outside the administrators: this computer, its LUNs.
    const shown = await page.locator('#computers tr.computer').count();
    if (shown !== 1) throw new Error(`the SAN page shows ${shown} computers to a non-administrator, not this one`);
    await shot('san-non-admin');
    for (const id of ['volumes', 'history', 'logs', 'notifications', 'settings']) {
      if (await page.locator(`#nav-${id}`).count()) throw new Error(`a non-administrator is offered the ${id} page`);
    }
    await page.click('#nav-luns');
    await ready('luns');
    await page.locator('#luns tr.lun').first().waitFor();
    if (await page.locator('#view button, #view input, #view textarea, #view select').count()) throw new Error('a non-administrator sees forms');
    ok('a non-administrator sees this computer and its LUNs, and no forms');
    await page.click('#logout');
    await expectText('#login-message', 'logged out');
  }

  step = 'an expired session';
  await logIn(user, password);
  await ready('san');
  const second = await page.evaluate(() => sessionStorage.getItem('keelhub.session'));
  const file = join(sessions, createHash('sha256').update(second).digest('hex'));
  if (!existsSync(file)) throw new Error(`no session file ${file}`);
  const old = Date.now() / 1000 - 3 * 86400;
  utimesSync(file, old, old);
  await page.click('#nav-volumes');
  await expectText('#login-message', 'session has expired');
  await shot('session-expired');
  ok('an expired session shows a clear message and the login');

  step = 'the computer goes down';
  await logIn(user, password);
  await ready('san');
  writeFileSync(join(artifacts, 'down.request'), '');
  for (let i = 0; i < 600 && !existsSync(join(artifacts, 'down.done')); ++i) await new Promise((r) => setTimeout(r, 100));
  await page.click('#nav-volumes');
  await expectText('#view .error', 'does not answer', 30000);
  await shot('computer-down');
  ok('a computer that goes down mid-session shows a clear message');

  if (missing.length) throw new Error(`not found: ${missing.join(' ')}`);
  ok('no request of the page was answered 404 (favicon included)');
  if (external.length) throw new Error(`loaded from elsewhere: ${external.join(' ')}`);
  ok('nothing was loaded from outside the computer');
  const serious = problems.filter((p) => !/Failed to load resource|ERR_CONNECTION_REFUSED|status of 401/.test(p));
  if (serious.length) throw new Error(`page errors: ${serious.join(' | ')}`);
  console.log(`measured: the page with its assets ${weight} bytes as served; SAN page of ${computers} computers fully drawn ${drawn} ms after the login click, ${redrawn} ms after a later click on it; a cut computer noticed ${noticed} ms after the cut`);
} catch (e) {
  console.log(`FAILED: ${step}: ${e.message}`);
  await shot('failure').catch(() => {});
  process.exitCode = 1;
} finally {
  await browser.close();
}
