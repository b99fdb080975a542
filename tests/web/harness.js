// Serves the window's page from a tiny local server with the window's content
// security policy, and opens it in Debian's Chromium through playwright-core.
// Every page it opens records console errors, script errors and requests for
// anything that is not one of the page's own files; `check` fails on them.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const WEB = path.join(ROOT, 'desktop', 'web');
const CSP = fs.readFileSync(path.join(ROOT, 'desktop', 'content-security-policy.txt'), 'utf8').trim();

// The page's own files: nothing else may be asked for.
const FILES = {
  '/index.html': 'text/html; charset=utf-8',
  '/app.css': 'text/css; charset=utf-8',
  '/icons.js': 'text/javascript; charset=utf-8',
  '/mock.js': 'text/javascript; charset=utf-8',
  '/app.js': 'text/javascript; charset=utf-8',
  '/fonts/schibsted-grotesk.v2.woff2': 'font/woff2',
  '/fonts/plex-mono-400.v2.woff2': 'font/woff2',
  '/fonts/plex-mono-500.v2.woff2': 'font/woff2',
  '/fonts/instrument-serif.v1.woff2': 'font/woff2',
};

function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const type = FILES[url.pathname];
    if (req.method !== 'GET' || !type) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not one of the page files');
      return;
    }
    fs.readFile(path.join(WEB, url.pathname), (err, body) => {
      if (err) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end(String(err));
        return;
      }
      res.writeHead(200, {
        'Content-Type': type,
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ server, base: `http://127.0.0.1:${port}` });
    });
  });
}

const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// One browser and one server for a test file; `close` ends both.
async function setup() {
  const { server, base } = await startServer();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-web-'));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    viewport: { width: 1080, height: 780 },
  }).catch((err) => {
    server.close();
    throw err;
  });
  return {
    base,
    browser,
    async close() {
      await browser.close().catch(() => {});
      await new Promise((r) => server.close(r));
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The test hook: the mock answers from `cfg` and lets the test drive the scan.
// `skipped`: the answer to skipped (with `skippedError`, it fails with that);
// `setSkippedError`: every change of the skipped folders fails with that.
function installHook(cfg) {
  const test = { scans: [], cancels: 0 };
  window.QM_TEST = test;
  const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  const wait = (ms) => new Promise((r) => setTimeout(r, ms || 0));
  window.QM_MOCK_HOOK = {
    platform: cfg.platform,
    findSources: () => (cfg.findError ? Promise.reject(cfg.findError) : Promise.resolve(cfg.found || [])),
    describe: (p) => {
      const a = (cfg.describe || {})[p] || {};
      return wait(a.delay).then(() => {
        if (a.error) throw a.error;
        const last = p.replace(/\/+$/, '').split('/').pop();
        return { name: a.name || last, kind: a.kind || 'folder', path: p, blocked: !!a.blocked };
      });
    },
    pickFolders: () => Promise.resolve(cfg.picks || []),
    startScan: (sources, progress) => new Promise((resolve, reject) => {
      test.scans.push({ sources, progress, resolve, reject });
    }),
    cancelScan: () => {
      test.cancels += 1;
      return Promise.resolve(null);
    },
    fileSrc: (p) => (/broken/.test(p) ? 'data:image/png;base64,AAAA' : PIXEL),
  };
  // The skipped folders: the mock's own keeps them, unless the test answers.
  if ('skipped' in cfg || cfg.skippedError) {
    window.QM_MOCK_HOOK.skipped = () => (cfg.skippedError ? Promise.reject(cfg.skippedError) : Promise.resolve(cfg.skipped));
  }
  if (cfg.setSkippedError) window.QM_MOCK_HOOK.setSkipped = () => wait(10).then(() => { throw cfg.setSkippedError; });
}

// Opens the page. `opts`: hash (a mock screen), hook (a cfg for installHook),
// init ([function, argument] run before the page's scripts), scripts (texts
// run after init, as the window adds its own scripts), ready (what to wait
// for instead of the mock's start), colorScheme, reducedMotion, viewport.
// Returns the page and its problem lists.
async function open(env, opts = {}) {
  const page = await env.browser.newPage();
  const problems = { console: [], errors: [], foreign: [] };
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.console.push(msg.text());
  });
  page.on('pageerror', (err) => problems.errors.push(String(err)));
  page.on('request', (req) => {
    const url = req.url();
    if (url.startsWith('data:')) return;
    const u = new URL(url);
    if (u.origin !== env.base || !FILES[u.pathname]) problems.foreign.push(url);
  });
  await page.emulateMedia({
    colorScheme: opts.colorScheme || 'light',
    reducedMotion: opts.reducedMotion || 'no-preference',
  });
  if (opts.viewport) await page.setViewportSize(opts.viewport);
  if (opts.hook) await page.addInitScript(installHook, opts.hook);
  if (opts.init) await page.addInitScript(opts.init[0], opts.init[1]);
  for (const script of opts.scripts || []) await page.addInitScript(script);
  await page.goto(`${env.base}/index.html${opts.hash ? '#' + opts.hash : ''}`);
  await page.waitForFunction(opts.ready || (() => window.QM_MOCK && window.QM_MOCK.page));
  return { page, problems };
}

// Fails on console errors, script errors and foreign requests; closes the page.
async function check(t) {
  const { page, problems } = t;
  await page.close();
  assert.deepEqual(problems.errors, [], 'script errors');
  assert.deepEqual(problems.console, [], 'console errors');
  assert.deepEqual(problems.foreign, [], 'requests for files that are not the page\'s own');
}

module.exports = { ROOT, WEB, CSP, FILES, setup, open, check };
