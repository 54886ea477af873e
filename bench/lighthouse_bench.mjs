// Front-end weight benchmark: Lighthouse's mobile performance run (its
// default: a phone's screen, a slow 4G line and a slowed processor, all
// simulated) over the five pages an administrator opens first, against the
// real server in test mode on loopback, in Debian's chromium. Each page is a
// first visit with an empty cache. Prints one line per page with the bytes
// on the wire and the score, then one line with the five scores; the goal
// is at most 130 KB and a score of at least 95 on each. Each figure is the
// middle one of five runs, beside Lighthouse's index of the machine's speed
// in that run (its processor figures are measured and then scaled, so a
// loaded machine lowers them).
// Usage: node bench/lighthouse_bench.mjs [path/to/kovra]
import lighthouse from 'lighthouse';
import { chromium } from 'playwright-core';

const SITE = 'leuchtturm.example.org';
const RUNS = 5;
const PAGES = [
  ['login', '/', false],
  ['dashboard', '/#/dashboard', true],
  ['domains', '/#/domains', true],
  ['site', `/#/domain/${SITE}`, true],
  ['files', `/#/files/${SITE}/public`, true],
];

if (process.argv[2]) process.env.KOVRA_BINARY = process.argv[2];
// The harness reads the binary's path when it is loaded, so only after this.
const { startPanel, freePort, httpsRequest, ADMIN, CHROMIUM, CHROMIUM_ARGS } = await import('../tests/browser/harness.mjs');

// One JSON request to the panel.
function call(panel, method, path, body, cookie) {
  const headers = { 'X-Requested-With': 'panel', 'Content-Type': 'application/json' };
  if (cookie) headers.Cookie = cookie;
  return httpsRequest(panel.url + path, { method, headers, body: body && JSON.stringify(body) });
}

const panel = await startPanel();
const port = await freePort();
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: [...CHROMIUM_ARGS, `--remote-debugging-port=${port}`, '--ignore-certificate-errors'],
});
try {
  const login = await call(panel, 'POST', '/api/login', { user: ADMIN.user, password: ADMIN.password });
  if (login.status !== 200) throw new Error(`login failed: ${login.status} ${login.body}`);
  const cookie = /^[^;]+/.exec(login.headers['set-cookie'][0])[0];
  const made = await call(panel, 'POST', '/api/domains', { domain: SITE, php: '8.2', www: true }, cookie);
  if (made.status !== 201) throw new Error(`site not created: ${made.status} ${made.body}`);

  const scores = [];
  for (const [name, path, loggedIn] of PAGES) {
    const flags = {
      port,
      output: 'json',
      logLevel: 'error',
      onlyCategories: ['performance'],
      extraHeaders: loggedIn ? { Cookie: cookie } : undefined,
    };
    // The processor's share of the score is measured, not simulated, and
    // moves with the machine's load: the middle of a few runs stands.
    const runs = [];
    for (let i = 0; i < RUNS; i++) {
      const { lhr } = await lighthouse(panel.url + path, flags);
      if (lhr.runtimeError) throw new Error(`${name}: ${lhr.runtimeError.code} ${lhr.runtimeError.message}`);
      runs.push(lhr);
    }
    runs.sort((a, b) => a.categories.performance.score - b.categories.performance.score);
    const lhr = runs[Math.floor(runs.length / 2)];
    const audit = (id) => lhr.audits[id] || {};
    const score = Math.round((lhr.categories.performance.score || 0) * 100);
    const bytes = audit('total-byte-weight').numericValue || 0;
    const requests = ((audit('network-requests').details || {}).items || []).length;
    const ms = (id) => `${Math.round(audit(id).numericValue || 0)} ms`;
    const all = runs.map((r) => Math.round(r.categories.performance.score * 100)).join('/');
    const speed = Math.round((lhr.environment || {}).benchmarkIndex || 0);
    console.log(`lighthouse_bench: ${name}: ${(bytes / 1024).toFixed(1)} KB on the wire in ${requests} requests, ` +
      `mobile performance ${score} of runs ${all} (FCP ${ms('first-contentful-paint')}, LCP ${ms('largest-contentful-paint')}, ` +
      `TBT ${ms('total-blocking-time')}, CLS ${(audit('cumulative-layout-shift').numericValue || 0).toFixed(3)}, ` +
      `machine index ${speed})`);
    scores.push(`${name} ${score}`);
  }
  console.log(`lighthouse_bench: mobile performance ${scores.join(', ')} (goal: each at least 95, at most 130 KB)`);
} finally {
  await browser.close();
  await panel.stop();
}
