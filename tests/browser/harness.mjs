// Shared harness of the browser suite: runs the real `kovra agent` and
// `kovra serve` in test mode inside a throw-away folder and drives Debian's
// chromium through playwright-core against it.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import dns from 'node:dns';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BINARY = process.env.KOVRA_BINARY || path.join(ROOT, 'build/kovra');
export const BUILD = process.env.KOVRA_BUILD || path.join(ROOT, 'build');
export const SHOTS = path.join(BUILD, 'screenshots');
export const CHROMIUM = '/usr/bin/chromium';
export const ADMIN = { user: 'admin', password: 'browser-suite-secret-1' };
// The address the panel takes for its own (PANEL_PUBLIC_IPS): a zone record
// naming it points "to this server".
export const SERVER_IP = '203.0.113.10';
const DNSMASQ = '/usr/sbin/dnsmasq';
// Port 9 (discard) on loopback: nothing listens, a request is refused at once.
const NOWHERE = '127.0.0.1:9';

// Every outside address of the panel on loopback (see src/paths/outside.h):
// the DNS check asks the panel's own zone, and the rest go nowhere.
function standIns(resolver) {
  return {
    PANEL_PUBLIC_IPS: SERVER_IP,
    PANEL_TEST_RESOLVER: resolver,
    PANEL_TEST_PUBLIC_IP_URL: `http://${NOWHERE}/`,
    PANEL_VENDOR_URL: `https://${NOWHERE}`,
    PANEL_TEST_IONOS_URL: `http://${NOWHERE}`,
    PANEL_TEST_CLOUDFLARE_URL: `http://${NOWHERE}`,
    PANEL_TEST_PHP_ARCHIVE_URL: `https://${NOWHERE}/php/`,
    PANEL_TEST_PHP_KEYRING_URL: `https://${NOWHERE}/keyring.deb`,
    PANEL_TEST_PHP_PPA_URL: `https://${NOWHERE}/ppa/`,
    PANEL_TEST_CFT_URL: `https://${NOWHERE}`,
    PANEL_TEST_CFT_STORAGE: `https://${NOWHERE}/`,
    PANEL_TEST_PMA_URL: `https://${NOWHERE}`,
    PANEL_TEST_PMA_FILES: `https://${NOWHERE}`,
  };
}

// Without the background-networking switches chromium keeps dialling out,
// and this machine's closed network refuses those connections.
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function runOnce(args, env) {
  return new Promise((resolve, reject) => {
    execFile(BINARY, args, { env, timeout: 30000 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`kovra ${args[0]} ${args[1] || ''} failed: ${err.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

// A plain HTTPS request that accepts the panel's self-signed certificate.
export function httpsRequest(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, rejectUnauthorized: false, headers, timeout: 5000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
    req.end(body);
  });
}

export function httpsGet(url, headers = {}) {
  return httpsRequest(url, { headers });
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

async function stopChild(child) {
  if (!child || exited(child)) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const hard = setTimeout(() => {
    if (!exited(child)) child.kill('SIGKILL');
  }, 5000);
  await done;
  clearTimeout(hard);
}

// Asks check until it holds, or until ms have passed; returns its last
// answer. For counts of requests that a busy machine may deliver late.
export async function eventually(check, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    const r = await check();
    if (r || Date.now() > until) return r;
    await new Promise((res) => setTimeout(res, 50));
  }
}

async function waitFor(what, check, ms, why) {
  const r = await eventually(check, ms);
  if (!r) throw new Error(`${what} did not come up in ${ms} ms\n${why()}`);
  return r;
}

// Whether process pid itself holds port on loopback: a TCP listener
// (state 0A in /proc/net/tcp) or a UDP socket (state 07). A test picks a
// free port and hands it to a server; until the server binds, a file
// running beside this one may take the port, and would answer the probe.
function holdsPort(pid, port, kind) {
  const inodes = new Set();
  const state = kind === 'tcp' ? '0A' : '07';
  for (const table of [`/proc/net/${kind}`, `/proc/net/${kind}6`]) {
    let lines = [];
    try {
      lines = fs.readFileSync(table, 'utf8').split('\n').slice(1);
    } catch (e) {
      continue;
    }
    for (const line of lines) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== state) continue;
      if (parseInt(f[1].slice(f[1].lastIndexOf(':') + 1), 16) === port) inodes.add(f[9]);
    }
  }
  if (inodes.size === 0) return false;
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch (e) {
    return false;
  }
  return fds.some((fd) => {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      return m !== null && inodes.has(m[1]);
    } catch (e) {
      return false;
    }
  });
}

// The lowest port the kernel hands out for port 0.
function ephemeralLow() {
  try {
    const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    if (low > 11000) return low;
  } catch (e) {
    /* the usual default */
  }
  return 32768;
}

// The panel's name server: dnsmasq on a free loopback port that answers
// hostRecords ("name,address[,address]", as its --host-record takes them)
// and "no such name" for every other name.
async function startZone(hostRecords, logPath) {
  const read = () => (fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : '');
  if (!fs.existsSync(DNSMASQ)) throw new Error(`${DNSMASQ} is missing (package dnsmasq-base, scripts/setup installs it)`);
  for (let attempt = 0; attempt < 5; attempt++) {
    // Below the range of "any free port", from which the panels of the
    // other files take theirs; a port already taken ends dnsmasq, and the
    // next one is tried.
    const port = 10000 + Math.floor(Math.random() * (ephemeralLow() - 10000));
    const log = fs.openSync(logPath, 'w');
    const child = spawn(DNSMASQ, ['--no-daemon', '--conf-file=/dev/null', '--pid-file', '--no-resolv', '--no-hosts',
      '--no-poll', '--bind-interfaces', '--listen-address=127.0.0.1', `--port=${port}`, '--local=/#/',
      ...hostRecords.map((r) => `--host-record=${r}`)], { stdio: ['ignore', log, log] });
    fs.closeSync(log);
    const probe = new dns.promises.Resolver({ timeout: 200, tries: 1 });
    probe.setServers([`127.0.0.1:${port}`]);
    const up = await eventually(async () => {
      if (exited(child)) return 'ended';
      if (!holdsPort(child.pid, port, 'udp')) return false;
      try {
        await probe.resolve4('kovra-probe.test');
      } catch (e) {
        return e.code === 'ENOTFOUND' ? 'up' : false;
      }
      return 'up';
    }, 20000);
    if (up === 'up') return { address: `127.0.0.1:${port}`, child };
    await stopChild(child);
  }
  throw new Error('dnsmasq does not start\n' + read());
}

// One panel and one browser for all tests of a file: started before the
// first test, handed to onStart, stopped after the last. hostRecords fill
// the panel's DNS zone, prepare fills its data folder (see startPanel).
export function usePanel(onStart, extraEnv = {}, hostRecords = [], prepare = null) {
  let panel;
  let browser;
  before(async () => {
    panel = await startPanel(extraEnv, hostRecords, prepare);
    browser = await launchBrowser();
    await onStart(panel, browser);
  });
  after(async () => {
    await browser?.close();
    await panel?.stop();
  });
}

// The web side checks the system packages 20 s after its start unless a
// result younger than 12 hours is stored; that check would be a job in the
// activity lists the tests count. A result of now, with nothing to upgrade,
// keeps it away.
function seedPackageCheck(storePath) {
  const doc = JSON.parse(fs.readFileSync(storePath, 'utf8'));
  doc.settings = doc.settings || {};
  doc.settings.apt_result = JSON.stringify({ packages: [], reboot_required: false, checked: new Date().toISOString() });
  fs.writeFileSync(storePath, JSON.stringify(doc, null, 2));
}

// Starts agent and web server in a fresh folder. extraEnv lands on top of
// the test-mode environment (e.g. PANEL_TEST_STATS=1). The DNS check asks a
// zone of the panel's own, which holds hostRecords and no other names;
// SERVER_IP is the panel's address. prepare(dataDir), when given, may change
// store.json and the data folder before the web server reads them.
export async function startPanel(extraEnv = {}, hostRecords = [], prepare = null) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kovra-browser-'));
  const sub = (n) => path.join(dir, n);
  for (const d of ['etc', 'run', 'log', 'data', 'opt', 'www']) fs.mkdirSync(sub(d));
  let zone;
  try {
    zone = await startZone(hostRecords, sub('dnsmasq.log'));
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const port = await freePort();
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('PANEL_')) env[k] = v;
  Object.assign(env, {
    PANEL_DRYRUN: '1',
    PANEL_ETC: sub('etc'),
    PANEL_RUN: sub('run'),
    PANEL_LOG: sub('log'),
    PANEL_DATA: sub('data'),
    PANEL_OPT: sub('opt'),
    PANEL_WWW: sub('www'),
    PANEL_LISTEN: `127.0.0.1:${port}`,
    PATH: `${path.join(ROOT, 'tests/fakes')}:${process.env.PATH || '/usr/bin:/bin'}`,
    ...standIns(zone.address),
    ...extraEnv,
  });
  const cleanup = async () => {
    await stopChild(zone.child);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await runOnce(['admin', 'passwd', ADMIN.user, ADMIN.password], env);
    seedPackageCheck(sub('data/store.json'));
    if (prepare) await prepare(sub('data'));
  } catch (e) {
    await cleanup();
    throw e;
  }
  const agentLog = fs.openSync(sub('agent.stderr'), 'w');
  const serveLog = fs.openSync(sub('serve.stderr'), 'w');
  const agent = spawn(BINARY, ['agent'], { env, stdio: ['ignore', 'ignore', agentLog] });
  let serve = null;
  const logs = () =>
    `--- agent:\n${fs.existsSync(sub('agent.stderr')) ? fs.readFileSync(sub('agent.stderr'), 'utf8') : ''}` +
    `\n--- serve:\n${fs.existsSync(sub('serve.stderr')) ? fs.readFileSync(sub('serve.stderr'), 'utf8') : ''}`;
  const panel = {
    dir,
    env,
    port,
    url: `https://127.0.0.1:${port}`,
    logs,
    editionMissing: false,
    async stop() {
      await stopChild(serve);
      await stopChild(agent);
      fs.closeSync(agentLog);
      fs.closeSync(serveLog);
      await cleanup();
    },
  };
  try {
    await waitFor('kovra agent', () => exited(agent) ? Promise.reject(new Error('kovra agent ended\n' + logs())) : fs.existsSync(sub('run/agent.sock')), 10000, logs);
    // Up once it holds its port and answers there. A port taken by another
    // file between the look and the bind ends it with "address already in
    // use": then another port.
    for (;;) {
      const logStart = fs.statSync(sub('serve.stderr')).size;
      serve = spawn(BINARY, ['serve'], { env, stdio: ['ignore', 'ignore', serveLog] });
      const state = await waitFor(
        'kovra serve',
        async () => {
          if (exited(serve)) {
            const said = fs.readFileSync(sub('serve.stderr')).subarray(logStart).toString('utf8');
            if (/address already in use/.test(said)) return 'taken';
            throw new Error('kovra serve ended\n' + logs());
          }
          if (!holdsPort(serve.pid, panel.port, 'tcp')) return false;
          try {
            return (await httpsGet(panel.url + '/api/health')).status === 200 ? 'up' : false;
          } catch (e) {
            return false;
          }
        },
        60000,
        logs,
      );
      if (state === 'up') break;
      panel.port = await freePort();
      env.PANEL_LISTEN = `127.0.0.1:${panel.port}`;
      panel.url = `https://127.0.0.1:${panel.port}`;
    }
    // Until the edition ships product.js and theme.css the catch-all answers
    // those names with index.html, which the browser refuses to run.
    const pj = await httpsGet(panel.url + '/product.js');
    panel.editionMissing = !/javascript/.test(String(pj.headers['content-type'] || ''));
  } catch (e) {
    await panel.stop();
    throw e;
  }
  return panel;
}

export function launchBrowser() {
  // playwright gives every launch a new, empty --user-data-dir of its own.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// HTTP error answers the panel gives by design in the flows every test runs
// through: the start probes /api/me before anyone logged in, and a fresh
// installation has no login background yet.
const ALWAYS_ALLOWED = [
  { status: 401, path: /^\/api\/me$/ },
  { status: 404, path: /^\/api\/branding\/login-bg$/ },
];

// Collects every script error, content-security-policy violation,
// unexpected HTTP error answer and request that failed without an answer
// (refused, reset, blocked) of the pages of one browser context. A request
// the page itself gave up (a reload or a closed context cutting a poll
// short) is no failure of the page.
export class Problems {
  constructor(panel) {
    this.panel = panel;
    this.list = [];
    this.allowed = [...ALWAYS_ALLOWED];
  }

  allow(status, pathRe) {
    this.allowed.push({ status, path: pathRe });
  }

  watch(page) {
    page.on('pageerror', (err) => this.list.push(`pageerror: ${err.message}`));
    page.on('requestfailed', (req) => {
      const why = (req.failure() || {}).errorText || '';
      if (why !== 'net::ERR_ABORTED') this.list.push(`request failed: ${req.method()} ${req.url()} ${why}`);
    });
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const text = msg.text();
      const where = msg.location().url || '';
      const http = /Failed to load resource: the server responded with a status of (\d+)/.exec(text);
      if (http) {
        const status = Number(http[1]);
        let p = where;
        try {
          p = new URL(where).pathname;
        } catch (e) {
          /* keep the raw text */
        }
        if (this.allowed.some((a) => a.status === status && a.path.test(p))) return;
        this.list.push(`http ${status}: ${where}`);
        return;
      }
      if (this.panel.editionMissing && /because its MIME type \('text\/html'\)/.test(text) && /\/(product\.js|theme\.css)'/.test(text)) return;
      this.list.push(`console: ${text} (${where})`);
    });
    return page;
  }

  assertNone() {
    assert.deepEqual(this.list, [], 'errors in the browser console');
  }
}

// One browser context against the panel with its problem collector; the
// context reports CSP violations itself as well, so none can pass unseen.
export async function openContext(browser, panel, opts = {}) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true,
    viewport: opts.viewport || { width: 1440, height: 900 },
    locale: 'de-DE',
    timezoneId: opts.timezoneId || 'Europe/Berlin',
  });
  const problems = new Problems(panel);
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline'} at ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  context.on('page', (p) => problems.watch(p));
  const page = await context.newPage();
  return { context, page, problems };
}

// Logs in as the login form does, by its request, and opens the start page
// in that session, waiting for the dashboard; each call is a session of
// its own. The form itself, and what follows it, is tried through
// loginByForm.
export async function login(page, panel) {
  const r = await page.context().request.post(panel.url + '/api/login', {
    data: { user: ADMIN.user, password: ADMIN.password },
    headers: { 'X-Requested-With': 'panel' },
  });
  assert.equal(r.status(), 200, `login: ${await r.text()}`);
  await page.goto(panel.url + '/#/dashboard');
  await page.locator('nav.side').waitFor();
}

// Logs in through the real login form and waits for the dashboard.
export async function loginByForm(page, panel, password = ADMIN.password) {
  await page.goto(panel.url + '/');
  await page.locator('form.login-card input[name=password]').waitFor();
  await page.fill('input[name=user]', ADMIN.user);
  await page.fill('input[name=password]', password);
  await page.click('form.login-card button[type=submit]');
  await page.locator('nav.side').waitFor();
}

// Waits until the transitions and animations of the page, or of the one
// element a locator names, have run out (bars easing in, a dialog popping
// up, a toast rising), so that what is measured or photographed next is
// the drawn state and not a moment of the motion. Endless animations (a
// busy indicator) never run out and do not count. A page is first given
// two frames, in which its bars take their widths (so not on a page whose
// clock stands still).
export async function motionless(target) {
  let root = target;
  if (typeof target.goto === 'function') {
    await target.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    root = target.locator('html');
  }
  await root.evaluate((el) =>
    Promise.all(el.getAnimations({ subtree: true })
      .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
      .map((a) => a.finished.catch(() => {}))));
}

// Waits until the locator is shown while moving the page's clock (installed
// by the test) on in steps of ms, each followed by a short real pause in
// which the page's request is answered: for a page that asks the server
// again only after a pause while the server works in real time.
export async function tickUntil(page, locator, ms, timeout = 20000) {
  const until = Date.now() + timeout;
  while (!(await locator.isVisible())) {
    if (Date.now() > until) throw new Error(`not shown in ${timeout} ms: ${locator}`);
    await page.clock.runFor(ms);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Fills a data folder (the prepare step of startPanel) with the vendor's
// news items and one login background named bg, as a refresh leaves them.
export function seedNews(data, news, bg) {
  const file = path.join(data, 'store.json');
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  doc.news = news;
  fs.writeFileSync(file, JSON.stringify(doc));
  fs.mkdirSync(path.join(data, 'branding'), { mode: 0o750 });
  fs.copyFileSync(path.join(ROOT, 'tests/web/vendor/fixtures/bg.jpg'), path.join(data, 'branding', bg));
}

export function screenshotPath(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  return path.join(SHOTS, name);
}
