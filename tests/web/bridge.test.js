// The page inside the application: a stand-in for the window's bridge object
// answers the nine commands, so the bridge adapter and the smoke run (the
// window's own script, desktop/smoke.js) are driven exactly as the window
// drives them.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, open, check, ROOT } = require('./harness');

const FAMILY = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests', 'fixtures', 'report', 'family.json'), 'utf8'));
const HTML = '/data/scans/2025-03-04T09-05-07Z/report.html';
const OUTCOME = {
  headline: '12,408 files in. 12,408 accounted for.',
  kinds: '11,200 photos, 800 videos, 307 documents and 101 other files.',
  findings: ['3,800 extra copies. 48.2 GB, about US$12 a year.', '7,405 exist in one place only.', 'No file is stored twice.'],
  report: FAMILY,
  folder: '/data/scans/2025-03-04T09-05-07Z',
  html: HTML,
  seconds: 2.5,
};

// Whole folders, each with its place among the report's folder entries.
const FOLDERS = [
  { text: 'Pictures/2019 is a whole copy of Travel SSD/2019: 12 files, 2 MB.', names: ['Pictures/2019', 'Travel SSD/2019'], path: '/Users/ann/Pictures/2019', at: 0 },
  { text: 'Travel SSD holds 3 files that exist nowhere else: 1 KB.', names: ['Travel SSD'], path: '/Volumes/Travel SSD', at: 7 },
];

// Files lost since the last scan: the folder of the first, with its place in the report.
const SINCE = {
  lines: ['Since 12 March: 4 files added, 3 removed.'],
  lost: '3 files (12 MB) are gone and have no copy left, such as /Users/ann/Pictures/2019/IMG_0001.JPG.',
  lost_any: true, names: ['/Users/ann/Pictures/2019/IMG_0001.JPG'], path: '/Users/ann/Pictures/2019', at: 5,
};

// The window adds its smoke script after the bridge, for a smoke run only.
const SMOKE = fs.readFileSync(path.join(ROOT, 'desktop', 'smoke.js'), 'utf8');

let env;
before(async () => { env = await setup(); });
after(async () => { if (env) await env.close(); });

// Runs in the page before its scripts: the bridge, logging every call.
function installBridge(cfg) {
  const log = [];
  const listeners = {};
  let drop = null;
  const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
  const later = (fn) => new Promise((resolve, reject) => setTimeout(() => {
    try { resolve(fn()); } catch (e) { reject(e); }
  }, 5));
  const emit = (event, payload) => (listeners[event] || new Set()).forEach((h) => h({ payload }));
  window.QM_BRIDGE = {
    log,
    listeners,
    emit,
    drop: (payload) => drop({ payload }),
    scans: [],
  };
  window.__QUILLMOOR__ = {
    invoke(command, args) {
      log.push([command, args]);
      switch (command) {
        case 'find_sources': return later(() => cfg.found || []);
        case 'describe': return later(() => {
          if (cfg.describeError) throw cfg.describeError;
          return { name: args.path.split('/').pop(), kind: 'folder', path: args.path, blocked: false };
        });
        case 'start_scan':
          if (cfg.manual) {
            return new Promise((resolve, reject) => window.QM_BRIDGE.scans.push({ resolve, reject }));
          }
          return later(() => {
            args.sources.forEach((s, i) => {
              emit('scan-progress', { phase: 'walking', source: i });
              emit('scan-progress', { phase: 'walked', source: i, files: 10 });
            });
            emit('scan-progress', { phase: 'done' });
            if (cfg.scanError) throw cfg.scanError;
            return cfg.outcome;
          });
        case 'show': return later(() => {
          if (cfg.showError) throw cfg.showError;
          return null;
        });
        case 'pick_folders': return later(() => cfg.picks || []);
        case 'skipped': return later(() => (cfg.skipped === undefined ? null : cfg.skipped));
        // As the window stores them: a folder without its trailing slash.
        case 'set_skipped': return later(() => ({
          rules: args.rules.map((r) => ({ rule: r.kind === 'folder' ? r.rule.replace(/\/+$/, '') : r.rule, kind: r.kind })),
          problem: null,
        }));
        case 'smoke_source': return later(() => (cfg.smoke === undefined ? null : cfg.smoke));
        case 'smoke_done': window.QM_SMOKE_DONE = args.summary; return later(() => null);
        default: return later(() => null);
      }
    },
    listen(event, handler) {
      if (!listeners[event]) listeners[event] = new Set();
      listeners[event].add(handler);
      return Promise.resolve(() => listeners[event].delete(handler));
    },
    fileSrc: () => PIXEL,
    onDragDrop(handler) {
      drop = handler;
      return Promise.resolve(() => { drop = null; });
    },
  };
}

async function smoke(cfg) {
  const t = await open(env, {
    init: [installBridge, cfg],
    scripts: [SMOKE],
    ready: () => typeof window.QM_SMOKE_DONE === 'string',
  });
  try {
    return {
      summary: await t.page.evaluate(() => window.QM_SMOKE_DONE),
      log: await t.page.evaluate(() => window.QM_BRIDGE.log),
      listening: await t.page.evaluate(() => (window.QM_BRIDGE.listeners['scan-progress'] || new Set()).size),
      mock: await t.page.evaluate(() => typeof window.QM_MOCK),
      t,
    };
  } finally {
    await check(t);
  }
}

test('the smoke run scans the given folder and reports what the page shows', async () => {
  const found = [{ name: 'Apple Photos', kind: 'apple_photos', path: '/p/Photos Library.photoslibrary', note: 'Photos library on this Mac' }];
  const r = await smoke({ found, smoke: ['/data/pictures', true], outcome: OUTCOME });
  assert.equal(r.summary, '12,408 files in. 12,408 accounted for. | 3,800 extra copies. 48.2 GB, about US$12 a year. | ' +
    '7,405 exist in one place only. | No file is stored twice. | tiles 2, photos shown 2 | ' +
    'unreadable 1, Full Disk Access shown true | report ' + HTML + ' | reveal ok');
  assert.deepEqual(r.log.map((c) => c[0]),
    ['skipped', 'find_sources', 'describe', 'smoke_source', 'describe', 'start_scan', 'show', 'smoke_done']);
  // The Photos library of start-up is replaced by the smoke folder alone.
  assert.deepEqual(r.log[5][1], { sources: [{ name: 'pictures', path: '/data/pictures' }] });
  assert.deepEqual(r.log[6][1], { path: HTML, reveal: true });
  assert.equal(r.listening, 0, 'the page stops listening once the scan has answered');
  assert.equal(r.mock, 'undefined', 'the mock stays out of the application');
});

test('the smoke run reports failures', async () => {
  const cases = [
    [{ smoke: ['/data/pictures', false], outcome: Object.assign({}, OUTCOME, { report: Object.assign({}, FAMILY, { sources: [FAMILY.sources[0]] }) }) },
      '12,408 files in. 12,408 accounted for. | 3,800 extra copies. 48.2 GB, about US$12 a year. | ' +
      '7,405 exist in one place only. | No file is stored twice. | tiles 2, photos shown 2 | unreadable 0 | report ' + HTML],
    [{ smoke: ['/data/pictures', true], outcome: OUTCOME, showError: 'That file is no longer there.' },
      / \| reveal failed: That file is no longer there\.$/],
    [{ smoke: ['/nowhere', false], describeError: 'Quillmoor cannot find /nowhere. If it is on a drive, connect the drive and add it again.' },
      'ERROR Quillmoor cannot find /nowhere. If it is on a drive, connect the drive and add it again.'],
    [{ smoke: ['/data/pictures', false], scanError: 'Scan stopped.' }, 'ERROR Scan stopped.'],
  ];
  for (const [cfg, want] of cases) {
    const r = await smoke(cfg);
    if (want instanceof RegExp) assert.match(r.summary, want);
    else assert.equal(r.summary, want);
  }
});

test('without a smoke run the page runs on the bridge: events, drops, links', async () => {
  // The window adds no smoke script; with one, a window that names no folder leaves the page alone.
  const cases = [
    ['no smoke script', [], () => window.QM_BRIDGE.log.some((c) => c[0] === 'find_sources'), 0],
    ['no smoke folder', [SMOKE], () => window.QM_BRIDGE.log.some((c) => c[0] === 'smoke_source'), 1],
  ];
  for (const [label, scripts, ready, asked] of cases) {
    const t = await open(env, { init: [installBridge, { manual: true }], scripts, ready });
    const { page } = t;
    try {
      await page.evaluate(() => window.QM_BRIDGE.drop({ type: 'enter' }));
      assert.equal(await page.$eval('#drop', (d) => d.hidden), false, label);
      await page.evaluate(() => window.QM_BRIDGE.drop({ type: 'drop', paths: ['/a/One', '/a/Two'] }));
      await page.waitForFunction(() => document.querySelectorAll('#sources .src').length === 2);
      await page.click('#scan');
      await page.waitForFunction(() => window.QM_BRIDGE.scans.length === 1);
      await page.evaluate(() => window.QM_BRIDGE.emit('scan-progress', { phase: 'found', source: 1, files: 3000 }));
      assert.equal(await page.$eval('#s-files', (e) => e.textContent), '3,000', label);
      await page.evaluate((o) => window.QM_BRIDGE.scans[0].resolve(o), Object.assign({}, OUTCOME, { folders: FOLDERS, folders_more: 0, since: SINCE }));
      await page.waitForFunction(() => !document.getElementById('results').hidden);
      assert.equal(await page.evaluate(() => window.QM_BRIDGE.listeners['scan-progress'].size), 0, label);
      await page.click('#reveal');
      await page.click('#clean');
      await page.click('#upgrade [data-plan="family"]');
      await page.click('#r-pairs .tile');
      await page.click('#r-folders li:nth-child(1) button');
      await page.click('#r-folders li:nth-child(2) button');
      await page.click('#r-since-lost button');
      const all = await page.evaluate(() => window.QM_BRIDGE.log);
      const log = all.filter((c) => !['find_sources', 'smoke_source', 'skipped'].includes(c[0]));
      assert.deepEqual(log.filter((c) => c[0] !== 'describe'), [
        ['start_scan', { sources: [{ name: 'One', path: '/a/One' }, { name: 'Two', path: '/a/Two' }] }],
        ['show', { path: HTML, reveal: true }],
        ['open_link', { link: 'family' }],
        ['show', { path: FAMILY.sample_pairs[0].path_a, reveal: true, pair: 0 }],
        ['show', { path: FOLDERS[0].path, reveal: true, folder: 0 }],
        ['show', { path: FOLDERS[1].path, reveal: true, folder: 7 }],
        ['show', { path: SINCE.path, reveal: true, folder: 5 }],
      ], label);
      assert.equal(all.filter((c) => c[0] === 'smoke_source').length, asked, label);
      assert.equal(await page.evaluate(() => typeof window.QM_SMOKE_DONE), 'undefined', label);
    } finally {
      await check(t);
    }
  }
});

test('the skipped folders go through the bridge as skipped and set_skipped, each with the whole list', async () => {
  const VMDK = { rule: '*.vmdk', kind: 'name' };
  const t = await open(env, {
    init: [installBridge, { manual: true, skipped: { rules: [VMDK], problem: null }, picks: ['/a/Junk/'] }],
    ready: () => !document.getElementById('skip-add').disabled,
  });
  const { page } = t;
  const rows = (want) => page.waitForFunction((w) => JSON.stringify(Array.from(
    document.querySelectorAll('#skipped .src'), (li) => li.title)) === JSON.stringify(w), want);
  try {
    await page.fill('#skip-name', 'node_modules');
    await page.press('#skip-name', 'Enter');
    await rows(['*.vmdk', 'node_modules']);
    await page.click('#skipped .src:nth-child(1) .rm');
    await rows(['node_modules']);
    await page.click('#skip-add');
    await rows(['node_modules', '/a/Junk']);
    const log = (await page.evaluate(() => window.QM_BRIDGE.log))
      .filter((c) => ['skipped', 'set_skipped', 'pick_folders'].includes(c[0]));
    assert.deepEqual(log, [
      ['skipped', {}],
      ['set_skipped', { rules: [VMDK, { rule: 'node_modules', kind: 'name' }] }],
      ['set_skipped', { rules: [{ rule: 'node_modules', kind: 'name' }] }],
      ['pick_folders', {}],
      ['set_skipped', { rules: [{ rule: 'node_modules', kind: 'name' }, { rule: '/a/Junk/', kind: 'folder' }] }],
    ]);
  } finally {
    await check(t);
  }
});

test('the window\'s own bridge script hands the page its platform, and the page speaks of it', async () => {
  // The messages the script posts answer as the window does: JSON text.
  const stub = `window.webkit = { messageHandlers: {
    quillmoor: { postMessage: (text) => {
      const { command } = JSON.parse(text);
      const ok = command === 'find_sources' ? [{ name: 'debian', kind: 'this_mac', path: '/home/ann', note: 'Desktop, Documents, Downloads and more' }] : null;
      return Promise.resolve(JSON.stringify({ ok }));
    } },
    quillmoorWindow: { postMessage: () => {} },
  } };\n`;
  const script = fs.readFileSync(path.join(ROOT, 'desktop', 'bridge.js'), 'utf8');
  const cases = [
    ['linux', 'Found on this computer', 'Show in Files', true],
    ['mac', 'Found on this Mac', 'Show in Finder', false],
  ];
  for (const [platform, found, reveal, buttonHidden] of cases) {
    const t = await open(env, {
      init: [stub + script + `(${JSON.stringify(platform)});\n`],
      ready: () => window.__QUILLMOOR__ && document.querySelectorAll('#found .sug').length === 1,
    });
    try {
      const got = await t.page.evaluate(() => ({
        platform: window.__QUILLMOOR__.platform,
        found: document.getElementById('found-h').textContent,
        reveal: document.getElementById('reveal').textContent,
        buttonHidden: document.getElementById('fda').hidden,
        mock: typeof window.QM_MOCK,
        sub: document.querySelector('#found .src-sub').textContent,
      }));
      assert.deepEqual(got, { platform, found, reveal, buttonHidden, mock: 'undefined', sub: 'Desktop, Documents, Downloads and more' });
    } finally {
      await check(t);
    }
  }
});
