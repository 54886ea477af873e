// Front-end benchmark: time from navigating to the panel's address until the
// dashboard is drawn (its status cards are in the page), in the same headless
// chromium the browser suite uses, against the real server in test mode.
// Prints one line. Usage: node bench/frontend_bench.mjs [path/to/kovra]

const RUNS = 15;

if (process.argv[2]) process.env.KOVRA_BINARY = process.argv[2];
// The harness reads the binary's path when it is loaded, so only after this.
const { startPanel, launchBrowser, ADMIN } = await import('../tests/browser/harness.mjs');

const panel = await startPanel();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1440, height: 900 } });
  const login = await context.request.post(panel.url + '/api/login', {
    headers: { 'X-Requested-With': 'panel' },
    data: { user: ADMIN.user, password: ADMIN.password },
  });
  if (login.status() !== 200) throw new Error(`login failed: ${login.status()}`);
  const page = await context.newPage();
  const times = [];
  for (let i = 0; i <= RUNS; i++) {
    await page.goto('about:blank');
    const t0 = Date.now();
    await page.goto(panel.url + '/#/dashboard', { waitUntil: 'commit' });
    await page.locator('[data-dash] .kpis').waitFor({ timeout: 20000 });
    if (i > 0) times.push(Date.now() - t0); // the first run warms caches and connections
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  console.log(`frontend_bench: navigation to drawn dashboard median ${median} ms (min ${times[0]} ms, max ${times.at(-1)} ms, ${RUNS} runs, dashboard reply included)`);
  await context.close();
} finally {
  await browser.close();
  await panel.stop();
}
