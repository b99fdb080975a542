// What the page does with the person's actions and the backend's answers. The
// mock takes its answers from the test hook, so each test drives describe,
// the scan's progress and its outcome itself.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, open, check, ROOT } = require('./harness');

const FAMILY = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests', 'fixtures', 'report', 'family.json'), 'utf8'));

let env;
before(async () => { env = await setup(); });
after(async () => { if (env) await env.close(); });

// ---- helpers ----

function outcome(report, extra) {
  return Object.assign({
    headline: '12,408 files in. 12,408 accounted for.',
    kinds: '11,200 photos, 800 videos, 307 documents and 101 other files.',
    findings: [
      '3,800 extra copies. 48.2 GB, about US$12 a year.',
      '7,405 exist in one place only.',
      '6,000 are in Pictures but not on Travel SSD.',
      '1 is only in the cloud and was not compared.',
      '2 could not be read.',
    ],
    report: report || FAMILY,
    folder: '/data/scans/2025-03-04T09-05-07Z',
    html: '/data/scans/2025-03-04T09-05-07Z/report.html',
    seconds: 94,
  }, extra || {});
}

function withReport(changes) {
  return Object.assign(JSON.parse(JSON.stringify(FAMILY)), changes);
}

function pair(i, kind, a, b, copies) {
  return {
    source_a: a || 'Pictures', path_a: `/Users/ann/Pictures/${kind}-${i}.${kind === 'photo' ? 'jpg' : 'pdf'}`,
    source_b: b || 'Travel SSD', path_b: `/Volumes/Travel SSD/${kind}-${i}.jpg`,
    size: 1000000 * (i + 1), copies: copies || 2, kind,
  };
}

const add = (page, paths, name) => page.evaluate(([p, n]) => QM_MOCK.page.add(p, n), [paths, name || null]);
const names = (page) => page.$$eval('#sources .src-name', (els) => els.map((e) => e.textContent));
const text = (page, id) => page.$eval('#' + id, (e) => e.textContent);
const visible = (page, id) => page.$eval('#' + id, (e) => !e.hidden && e.getClientRects().length > 0);
const calls = (page, op) => page.evaluate((o) => QM_MOCK.calls.filter((c) => c[0] === o).map((c) => c.slice(1)), op);
const progress = (page, p) => page.evaluate((x) => QM_TEST.scans[QM_TEST.scans.length - 1].progress(x), p);

async function startScan(page) {
  const before = await page.evaluate(() => QM_TEST.scans.length);
  await page.click('#scan');
  await page.waitForFunction((n) => QM_TEST.scans.length > n, before);
}

async function finish(page, out) {
  await page.evaluate((o) => QM_TEST.scans[QM_TEST.scans.length - 1].resolve(o), out);
  await page.waitForFunction(() => !document.body.classList.contains('scanning'));
}

async function fail(page, message) {
  await page.evaluate((m) => QM_TEST.scans[QM_TEST.scans.length - 1].reject(m), message);
  await page.waitForFunction(() => !document.body.classList.contains('scanning'));
}

// Opens the page with a hook, runs `body`, then checks the page stayed clean.
async function withPage(cfg, body, opts) {
  const t = await open(env, Object.assign({ hook: cfg || {} }, opts || {}));
  try {
    await body(t.page, t);
  } finally {
    await check(t);
  }
}

// Three places named A, B and C, then a scan started.
async function scanning(page, list) {
  for (const p of list || ['/p/A', '/p/B', '/p/C']) await add(page, [p]);
  await startScan(page);
}

// ---- start-up and the source list ----

describe('start-up', () => {
  test('adds the first Photos library found, under the suggestion\'s name', async () => {
    const found = [
      { name: 'Old', kind: 'apple_photos', path: '/Users/you/Pictures/Old.photoslibrary', note: 'Photos library on this Mac' },
      { name: 'Apple Photos', kind: 'apple_photos', path: '/Users/you/Pictures/Photos Library.photoslibrary', note: 'Photos library on this Mac' },
      { name: 'MacBook', kind: 'this_mac', path: '/Users/you', note: 'Desktop, Documents, Downloads and more' },
    ];
    await withPage({ found, describe: { '/Users/you/Pictures/Old.photoslibrary': { name: 'Answered', kind: 'apple_photos' } } }, async (page) => {
      assert.deepEqual(await names(page), ['Old']);
      const sugg = await page.$$eval('#found .sug', (els) => els.map((e) => [e.getAttribute('aria-label'), e.title]));
      assert.deepEqual(sugg, [
        ['Add Apple Photos, Photos library on this Mac', '/Users/you/Pictures/Photos Library.photoslibrary'],
        ['Add MacBook, Desktop, Documents, Downloads and more', '/Users/you'],
      ]);
      assert.equal(await text(page, 'scan'), 'Scan for free');
      assert.equal(await page.$eval('#scan', (b) => b.disabled), false);
      assert.equal(await visible(page, 'empty'), false);
      assert.equal(await visible(page, 'ready'), true);
    });
  });

  test('a failed discovery is only logged under "startup"', async () => {
    const t = await open(env, { hook: { findError: 'no discovery' } });
    assert.deepEqual(await names(t.page), []);
    assert.equal(await visible(t.page, 'empty'), true);
    assert.equal(await visible(t.page, 'found-h'), false);
    assert.equal(await visible(t.page, 'err'), false);
    assert.equal(await t.page.$eval('#scan', (b) => b.disabled), true);
    assert.deepEqual(t.problems.console, ['startup no discovery']);
    t.problems.console = [];
    await check(t);
  });
});

describe('adding places', () => {
  test('names stay unique, ignoring case, and a known path is not added twice', async () => {
    const cfg = {
      describe: {
        '/a': { name: 'Photos' }, '/b': { name: 'Photos' }, '/c': { name: 'Photos' },
        '/d': { name: 'photos' }, '/e': { name: 'Photos 2' },
      },
    };
    await withPage(cfg, async (page) => {
      for (const p of ['/a', '/b', '/c', '/d', '/a', '/e']) await add(page, [p]);
      assert.deepEqual(await names(page), ['Photos', 'Photos 2', 'Photos 3', 'photos 4', 'Photos 2 2']);
      assert.equal(await text(page, 'scan'), 'Scan 5 places for free');
    });
  });

  test('answers are added as they come, and one failure leaves the others', async () => {
    const cfg = {
      describe: {
        '/slow': { delay: 150 },
        '/fast': { delay: 10 },
        '/gone': { delay: 60, error: 'Error: Quillmoor cannot find /gone. If it is on a drive, connect the drive and add it again.' },
      },
    };
    await withPage(cfg, async (page) => {
      await add(page, ['/slow', '/gone', '/fast']);
      assert.deepEqual(await names(page), ['fast', 'slow']);
      assert.equal(await visible(page, 'ready'), true);
      // The failure stays in sight although a later answer added a place.
      assert.equal(await visible(page, 'err'), true);
      assert.equal(await text(page, 'err'), 'Quillmoor cannot find /gone. If it is on a drive, connect the drive and add it again.');
      await add(page, ['/gone']);
      assert.equal(await visible(page, 'err'), true);
      assert.equal(await text(page, 'err'), 'Quillmoor cannot find /gone. If it is on a drive, connect the drive and add it again.');
      // A batch without failures clears the line.
      await add(page, ['/p/new']);
      assert.equal(await visible(page, 'err'), false);
    });
  });

  test('a batch shows all of its failures, the first sentences whole', async () => {
    const gone = (p) => `Quillmoor cannot find ${p}. If it is on a drive, connect the drive and add it again.`;
    const file = 'Only folders can be added: /x/notes.txt is a file.';
    const describeCfg = { '/x/notes.txt': { error: file } };
    ['/g1', '/g2', '/g3', '/g4', '/g5'].forEach((p, i) => { describeCfg[p] = { error: 'Error: ' + gone(p), delay: 10 * i }; });
    const cases = [
      [['/x/A', '/x/notes.txt', '/x/B'], file, ['A', 'B']],
      [['/x/notes.txt', '/g1'], file + ' ' + gone('/g1'), []],
      [['/g1', '/g2', '/g3', '/x/A', '/g4'], [gone('/g1'), gone('/g2'), gone('/g3')].join(' ') + ' 1 more place could not be added.', ['A']],
      [['/g1', '/g2', '/g3', '/g4', '/g5'], [gone('/g1'), gone('/g2'), gone('/g3')].join(' ') + ' 2 more places could not be added.', []],
    ];
    for (const [paths, want, added] of cases) {
      await withPage({ describe: describeCfg }, async (page) => {
        await add(page, paths);
        assert.deepEqual((await names(page)).sort(), added, paths.join(' '));
        assert.equal(await visible(page, 'err'), true, paths.join(' '));
        assert.equal(await text(page, 'err'), want, paths.join(' '));
        // The failed paths are isolated inside the sentences.
        const bdi = await page.$$eval('#err bdi', (l) => l.map((b) => b.textContent));
        assert.ok(bdi.every((b) => paths.includes(b)), JSON.stringify(bdi));
      });
    }
  });

  test('many places dropped at once are drawn once, not once per place', async () => {
    // All answers are held back and then come together, as from a busy window.
    const init = () => {
      window.QM_GATE = {};
      window.QM_GATE.open = new Promise((r) => { window.QM_GATE.release = r; });
      window.QM_MOCK_HOOK.describe = (p) => window.QM_GATE.open.then(() => ({ name: p.split('/').pop(), kind: 'folder', path: p, blocked: false }));
    };
    await withPage({}, async (page) => {
      await page.evaluate(() => {
        window.QM_ROWS = 0;
        new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => {
          if (n.classList && n.classList.contains('src')) window.QM_ROWS += 1;
        }))).observe(document.getElementById('sources'), { childList: true });
      });
      const paths = Array.from({ length: 500 }, (_, i) => `/drop/folder ${i}`);
      await page.evaluate((p) => QM_MOCK.drop({ type: 'drop', paths: p }), paths);
      await page.evaluate(() => QM_GATE.release());
      await page.waitForFunction(() => document.querySelectorAll('#sources .src').length === 500);
      await page.waitForTimeout(100);
      assert.equal(await page.evaluate(() => QM_ROWS), 500);
      assert.equal(await text(page, 'scan'), 'Scan 500 places for free');
      // A scan's running counts change their row, not the whole list.
      await startScan(page);
      const drawn = await page.evaluate(() => QM_ROWS);
      for (let i = 0; i < 20; i++) await progress(page, { phase: 'found', source: i, files: 1000 });
      assert.equal(await page.evaluate(() => QM_ROWS), drawn);
      assert.equal(await page.$eval('#sources .src:nth-child(20) .src-count', (c) => c.textContent), '1,000');
    }, { init: [init] });
  });

  test('an answer that comes alone shows before the rest of its batch', async () => {
    await withPage({ describe: { '/slow': { delay: 400 } } }, async (page) => {
      const done = page.evaluate(() => QM_MOCK.page.add(['/fast', '/slow']));
      await page.waitForFunction(() => document.querySelectorAll('#sources .src').length === 1);
      assert.deepEqual(await names(page), ['fast']);
      await done;
      assert.deepEqual(await names(page), ['fast', 'slow']);
    });
  });

  test('a suggestion adds its path under its own name and leaves the list', async () => {
    const found = [{ name: 'Dropbox', kind: 'dropbox', path: '/Users/you/Dropbox', note: 'Folder kept by Dropbox' }];
    await withPage({ found, describe: { '/Users/you/Dropbox': { name: 'Answered', kind: 'dropbox' } } }, async (page) => {
      assert.equal(await visible(page, 'found-h'), true);
      await page.click('#found .sug');
      await page.waitForFunction(() => document.querySelectorAll('#sources .src').length === 1);
      assert.deepEqual(await names(page), ['Dropbox']);
      assert.equal(await page.$$eval('#found li', (l) => l.length), 0);
      assert.equal(await visible(page, 'found-h'), false);
      await page.evaluate(() => QM_MOCK.drop({ type: 'drop', paths: ['/Users/you/Dropbox'] }));
      await page.waitForTimeout(50);
      assert.deepEqual(await names(page), ['Dropbox']);
    });
  });

  test('the picker adds what it answers and nothing when dismissed', async () => {
    await withPage({ picks: ['/Volumes/Travel SSD', '/Users/you/Pictures'] }, async (page) => {
      await page.click('#add');
      await page.waitForFunction(() => document.querySelectorAll('#sources .src').length === 2);
      assert.deepEqual(await names(page), ['Travel SSD', 'Pictures']);
    });
    await withPage({ picks: [] }, async (page) => {
      await page.click('#add');
      await page.waitForTimeout(50);
      assert.deepEqual(await names(page), []);
      assert.equal(await calls(page, 'describe').then((c) => c.length), 0);
    });
  });

  test('rows show the kind, the place and a remove button', async () => {
    const cfg = {
      describe: {
        '/Users/you': { name: 'MacBook', kind: 'this_mac' },
        '/Users/you/Pictures/Photos Library.photoslibrary': { name: 'Apple Photos', kind: 'apple_photos', blocked: true },
        '/Users/you/Library/CloudStorage/OneDrive-Personal/Pictures': { name: 'Pictures', kind: 'made_up_kind' },
      },
    };
    await withPage(cfg, async (page) => {
      for (const p of Object.keys(cfg.describe)) await add(page, [p]);
      const rows = await page.$$eval('#sources .src', (els) => els.map((li) => ({
        cls: li.className,
        title: li.title,
        sub: li.querySelector('.src-sub').textContent,
        mono: li.querySelector('.src-sub').classList.contains('mono'),
        icon: li.querySelector('.ic').innerHTML,
        rm: li.querySelector('.rm').getAttribute('aria-label'),
        nameLabel: li.querySelector('.src-name').getAttribute('aria-label'),
        nameTitle: li.querySelector('.src-name').title,
      })));
      const icons = await page.evaluate(() => {
        const out = {};
        for (const k of Object.keys(QM_ICONS)) {
          const span = document.createElement('span');
          span.innerHTML = QM_ICONS[k];
          out[k] = span.innerHTML;
        }
        return out;
      });
      assert.deepEqual(rows.map((r) => r.sub), ['Home folder', 'Needs Full Disk Access', '\u2026/OneDrive-Personal/Pictures']);
      assert.deepEqual(rows.map((r) => r.mono), [false, false, true]);
      assert.deepEqual(rows.map((r) => r.cls), ['src', 'src blocked', 'src']);
      assert.deepEqual(rows.map((r) => r.icon), [icons.this_mac, icons.apple_photos, icons.folder]);
      assert.deepEqual(rows.map((r) => r.rm), ['Remove MacBook', 'Remove Apple Photos', 'Remove Pictures']);
      assert.equal(rows[0].nameLabel, 'Rename MacBook');
      assert.equal(rows[0].nameTitle, 'Double-click to rename');
      assert.equal(rows[2].title, '/Users/you/Library/CloudStorage/OneDrive-Personal/Pictures');

      await page.hover('#sources .src:nth-child(2)');
      await page.click('#sources .src:nth-child(2) .rm');
      assert.deepEqual(await names(page), ['MacBook', 'Pictures']);
    });
  });

  test('paths in the home folder start with "~", wherever the home folder is', async () => {
    const cases = [
      ['/var/home/ann', ['/var/home/ann/Pictures', '/var/home/annex/Pictures', '/home/ann/Music'], ['~/Pictures', '/var/home/annex/Pictures', '~/Music']],
      ['/', ['/Pictures'], ['/Pictures']],
      ['/root', ['/root/Pictures'], ['~/Pictures']],
    ];
    for (const [home, paths, subs] of cases) {
      const found = [{ name: 'debian', kind: 'this_mac', path: home, note: 'Desktop, Documents, Downloads and more' }];
      await withPage({ found, platform: 'linux' }, async (page) => {
        for (const p of paths) await add(page, [p]);
        assert.deepEqual(await page.$$eval('#sources .src-sub', (l) => l.map((e) => e.textContent)), subs, home);
      });
    }
  });

  test('the Full Disk Access callout names the blocked places', async () => {
    const cases = [
      [['Apple Photos'], 'macOS keeps Apple Photos private. To count it, turn on Full Disk Access for Quillmoor, then reopen Quillmoor.'],
      [['Apple Photos', 'Mail'], 'macOS keeps Apple Photos and Mail private. To count them, turn on Full Disk Access for Quillmoor, then reopen Quillmoor.'],
    ];
    for (const [blocked, want] of cases) {
      const describeCfg = { '/ok': { name: 'Fine' } };
      blocked.forEach((n) => { describeCfg['/' + n] = { name: n, blocked: true }; });
      await withPage({ describe: describeCfg }, async (page) => {
        await add(page, ['/ok']);
        assert.equal(await visible(page, 'ready-fda'), false);
        for (const n of blocked) await add(page, ['/' + n]);
        assert.equal(await visible(page, 'ready-fda'), true);
        assert.equal(await text(page, 'ready-fda-text'), want);
        await page.click('#ready-fda-open');
        assert.deepEqual(await calls(page, 'openLink'), [['full-disk-access']]);
      });
    }
  });
});

describe('renaming', () => {
  // Each case: how the edit starts, what is typed, how it ends, then the names,
  // the error line and whether the focus is back on the name.
  const cases = [
    { title: 'Enter keeps a trimmed, collapsed name', start: 'Enter', type: '  iPhone   pictures ', end: 'Enter',
      names: ['iPhone pictures', 'MacBook'], err: null, focusBack: true },
    { title: 'Space starts the edit, as on any button', start: 'Space', type: 'Scans', end: 'Enter',
      names: ['Scans', 'MacBook'], err: null, focusBack: true },
    { title: 'a name taken in another case is refused', start: 'F2', type: 'MACBOOK', end: 'Enter',
      names: ['Apple Photos', 'MacBook'], err: 'Another place is already called MACBOOK. Pick another name.', focusBack: true },
    { title: 'an empty name changes nothing', start: 'dblclick', type: '   ', end: 'Enter',
      names: ['Apple Photos', 'MacBook'], err: null, focusBack: true },
    { title: 'the same name changes nothing', start: 'Enter', type: 'Apple Photos', end: 'Enter',
      names: ['Apple Photos', 'MacBook'], err: null, focusBack: true },
    { title: 'a change of case alone is kept', start: 'Enter', type: 'apple photos', end: 'Enter',
      names: ['apple photos', 'MacBook'], err: null, focusBack: true },
    { title: 'Escape drops the edit', start: 'Enter', type: 'Zed', end: 'Escape',
      names: ['Apple Photos', 'MacBook'], err: null, focusBack: true },
    { title: 'leaving the field keeps the edit', start: 'dblclick', type: 'Zed', end: 'blur',
      names: ['Zed', 'MacBook'], err: null, focusBack: false },
    { title: 'the field takes at most 40 characters', start: 'Enter', type: 'x'.repeat(50), end: 'Enter',
      names: ['x'.repeat(40), 'MacBook'], err: null, focusBack: true },
  ];

  for (const c of cases) {
    test(c.title, async () => {
      const cfg = { describe: { '/photos': { name: 'Apple Photos' }, '/mac': { name: 'MacBook', kind: 'this_mac' } } };
      await withPage(cfg, async (page) => {
        await add(page, ['/photos']);
        await add(page, ['/mac']);
        const name = '#sources .src:nth-child(1) .src-name';
        if (c.start === 'dblclick') {
          await page.dblclick(name);
        } else {
          await page.focus(name);
          await page.keyboard.press(c.start);
        }
        const field = await page.$eval('#sources .src-edit', (i) => ({
          value: i.value, label: i.getAttribute('aria-label'), max: i.maxLength, spell: i.spellcheck,
          selected: i.selectionStart === 0 && i.selectionEnd === i.value.length, focused: document.activeElement === i,
        }));
        assert.deepEqual(field, { value: 'Apple Photos', label: 'New name for Apple Photos', max: 40, spell: false, selected: true, focused: true });
        await page.fill('#sources .src-edit', '');
        await page.keyboard.type(c.type);
        // A double-click inside the field does not start a second edit.
        await page.dblclick('#sources .src-edit');
        assert.equal(await page.$$eval('#sources .src-edit', (l) => l.length), 1);
        if (c.end === 'blur') await page.click('#main h1');
        else await page.keyboard.press(c.end);
        assert.equal(await page.$$eval('#sources .src-edit', (l) => l.length), 0);
        assert.deepEqual(await names(page), c.names);
        assert.equal(await visible(page, 'err'), c.err !== null);
        if (c.err) assert.equal(await text(page, 'err'), c.err);
        const back = await page.evaluate(() => document.activeElement === document.querySelector('#sources .src:nth-child(1) .src-name'));
        assert.equal(back, c.focusBack);
      });
    });
  }

  test('names cannot be edited or removed while scanning', async () => {
    await withPage({}, async (page) => {
      await scanning(page, ['/a', '/b']);
      const inert = await page.$eval('#sources .src-name', (n) => [n.tabIndex, n.getAttribute('role'), n.title]);
      assert.deepEqual(inert, [-1, null, '']);
      await page.dblclick('#sources .src-name');
      assert.equal(await page.$$eval('#sources .src-edit', (l) => l.length), 0);
      assert.equal(await page.$eval('#sources .rm', (b) => getComputedStyle(b).display), 'none');
      await page.evaluate(() => QM_MOCK.page.rename(0, 'Other'));
      assert.deepEqual(await names(page), ['a', 'b']);
    });
  });
});

// ---- the scan ----

describe('scanning', () => {
  test('the scan button and title read the number or the one name', async () => {
    const cases = [
      [[], 'Scan for free', true, null],
      [['/Users/you/Dropbox'], 'Scan for free', false, 'Reading Dropbox'],
      [['/p/A', '/p/B'], 'Scan 2 places for free', false, 'Reading 2 places'],
      [['/p/A', '/p/B', '/p/C'], 'Scan 3 places for free', false, 'Reading 3 places'],
    ];
    for (const [paths, label, disabled, title] of cases) {
      await withPage({}, async (page) => {
        for (const p of paths) await add(page, [p]);
        assert.equal(await text(page, 'scan'), label);
        assert.equal(await page.$eval('#scan', (b) => b.disabled), disabled);
        if (!title) return;
        await startScan(page);
        assert.equal(await text(page, 's-title'), title);
        assert.equal(await page.$eval('#scan', (b) => b.disabled), true);
        assert.deepEqual(await page.evaluate(() => QM_TEST.scans[0].sources),
          paths.map((p) => ({ name: p.split('/').pop(), path: p })));
      });
    }
  });

  test('listing shows running counts and what is left to list', async () => {
    await withPage({}, async (page) => {
      await scanning(page);
      assert.equal(await visible(page, 'scanning'), true);
      assert.equal(await visible(page, 'ready'), false);
      assert.equal(await text(page, 's-files'), '0');
      assert.equal(await text(page, 's-phase'), 'Listing files in A and 2 more');
      assert.deepEqual(await page.$eval('#meter', (m) => [m.classList.contains('wait'), m.hasAttribute('aria-valuenow')]), [true, false]);
      assert.equal(await page.$eval('#stop', (b) => b.disabled), false);
      assert.equal(await page.$eval('#add', (b) => b.disabled), true);

      const steps = [
        [{ phase: 'walking', source: 0 }, '0', 'Listing files in A and 2 more'],
        [{ phase: 'found', source: 1, files: 1000 }, '1,000', 'Listing files in A and 2 more'],
        [{ phase: 'walked', source: 0, files: 420 }, '1,420', 'Listing files in B and 1 more'],
        [{ phase: 'walked', source: 2, files: 7 }, '1,427', 'Listing files in B'],
        [{ phase: 'walked', source: 1, files: 2500 }, '2,927', 'Listing done'],
        [{ phase: 'done' }, '2,927', 'Listing done'],
      ];
      for (const [p, files, phase] of steps) {
        await progress(page, p);
        assert.equal(await text(page, 's-files'), files, JSON.stringify(p));
        assert.equal(await text(page, 's-phase'), phase, JSON.stringify(p));
      }
      const rows = await page.$$eval('#sources .src', (els) => els.map((li) => [li.classList.contains('live'), li.querySelector('.src-count').textContent]));
      assert.deepEqual(rows, [[true, '420'], [true, '2,500'], [true, '7']]);
      const colours = await page.evaluate(() => [
        getComputedStyle(document.querySelector('#sources .src-count')).color,
        getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
      ]);
      assert.equal(colours[0], 'rgb(173, 47, 20)');
      assert.equal(colours[1], '#ad2f14');
    });
  });

  test('the meter follows hashing and matching', async () => {
    const steps = [
      [{ phase: 'hashing', done: 0, total: 100, bytes_done: 0, bytes_total: 1000 }, '0%', 'Comparing 0 of 100 files that could be copies'],
      [{ phase: 'hashing', done: 50, total: 100, bytes_done: 250, bytes_total: 1000 }, '25%', 'Comparing 50 of 100 files that could be copies'],
      [{ phase: 'hashing', done: 1234, total: 5678, bytes_done: 0, bytes_total: 0 }, '22%', 'Comparing 1,234 of 5,678 files that could be copies'],
      [{ phase: 'hashing', done: 3, total: 4, bytes_done: 2, bytes_total: 3 }, '67%', 'Comparing 3 of 4 files that could be copies'],
      // Out of order: whichever arrives last shows.
      [{ phase: 'hashing', done: 2, total: 4, bytes_done: 1, bytes_total: 3 }, '33%', 'Comparing 2 of 4 files that could be copies'],
      [{ phase: 'hashing', done: 0, total: 0, bytes_done: 0, bytes_total: 0 }, '100%', 'Comparing files'],
      [{ phase: 'hashing', done: 9, total: 4, bytes_done: 9, bytes_total: 3 }, '100%', 'Comparing 9 of 4 files that could be copies'],
      [{ phase: 'matching' }, '100%', 'Matching copies'],
      [{ phase: 'something new' }, '100%', 'Matching copies'],
    ];
    await withPage({}, async (page) => {
      await scanning(page);
      for (const [p, width, phase] of steps) {
        await progress(page, p);
        const m = await page.evaluate(() => ({
          width: document.getElementById('meter-bar').style.width,
          now: document.getElementById('meter').getAttribute('aria-valuenow'),
          wait: document.getElementById('meter').classList.contains('wait'),
        }));
        assert.deepEqual(m, { width, now: width.replace('%', ''), wait: false }, JSON.stringify(p));
        assert.equal(await text(page, 's-phase'), phase, JSON.stringify(p));
      }
      const meter = await page.$eval('#meter', (m) => [m.getAttribute('role'), m.getAttribute('aria-label')]);
      assert.deepEqual(meter, ['progressbar', 'Scan progress']);
    });
  });

  test('stop returns to ready with "Scan stopped." and the list as it was', async () => {
    await withPage({}, async (page) => {
      await scanning(page);
      await progress(page, { phase: 'found', source: 0, files: 1000 });
      await page.click('#stop');
      assert.equal(await page.$eval('#stop', (b) => b.disabled), true);
      assert.equal(await text(page, 's-phase'), 'Stopping');
      assert.equal(await page.evaluate(() => QM_TEST.cancels), 1);
      // Records still on their way while the scan winds down change nothing.
      for (const p of [
        { phase: 'walked', source: 1, files: 2500 },
        { phase: 'hashing', done: 3, total: 9, bytes_done: 30, bytes_total: 90 },
        { phase: 'matching' },
      ]) {
        await progress(page, p);
        assert.equal(await text(page, 's-phase'), 'Stopping', JSON.stringify(p));
      }
      assert.equal(await text(page, 's-files'), '1,000');
      assert.equal(await page.$eval('#meter', (m) => m.classList.contains('wait')), true);
      await page.evaluate(() => document.getElementById('stop').click());
      assert.equal(await page.evaluate(() => QM_TEST.cancels), 1);
      await fail(page, 'Scan stopped.');
      assert.equal(await visible(page, 'ready'), true);
      assert.equal(await visible(page, 'scanning'), false);
      assert.equal(await text(page, 'err'), 'Scan stopped.');
      assert.deepEqual(await names(page), ['A', 'B', 'C']);
      // A stopped scan is no result: the partial counts go.
      assert.deepEqual(await page.$$eval('#sources .src-count', (l) => l.map((e) => e.textContent)), ['', '', '']);
      assert.equal(await page.$eval('#scan', (b) => b.disabled), false);
      assert.equal(await page.$eval('#add', (b) => b.disabled), false);
      assert.equal(await page.$eval('#sources .src', (li) => li.classList.contains('live')), false);
      assert.equal(await page.$eval('#sources .src-name', (n) => n.getAttribute('role')), 'button');

      // A new scan starts clean and hides the old error.
      await startScan(page);
      assert.equal(await visible(page, 'err'), false);
      assert.equal(await text(page, 's-files'), '0');
      assert.equal(await page.$eval('#stop', (b) => b.disabled), false);
      assert.equal(await page.$eval('#meter', (m) => m.classList.contains('wait')), true);
    });
  });

  test('a failed scan shows its sentence without "Error: "', async () => {
    await withPage({}, async (page) => {
      await scanning(page, ['/p/A']);
      await fail(page, 'Error: A scan is already running. Wait for it, or stop it first.');
      assert.equal(await text(page, 'err'), 'A scan is already running. Wait for it, or stop it first.');
      assert.equal(await visible(page, 'ready'), true);
    });
  });

  test('nothing is added while scanning: drops, picker, suggestions, adds', async () => {
    const found = [{ name: 'Box', kind: 'box', path: '/Users/you/Box', note: 'Folder kept by Box' }];
    await withPage({ found, picks: ['/late'] }, async (page) => {
      await scanning(page, ['/p/A']);
      await page.evaluate(() => QM_MOCK.drop({ type: 'enter' }));
      assert.equal(await visible(page, 'drop'), false);
      await page.evaluate(() => QM_MOCK.drop({ type: 'over' }));
      assert.equal(await visible(page, 'drop'), false);
      await page.evaluate(() => QM_MOCK.drop({ type: 'drop', paths: ['/dropped'] }));
      await add(page, ['/added']);
      assert.equal(await page.$eval('#found .sug', (b) => b.disabled), true);
      await page.evaluate(() => document.getElementById('add').click());
      await page.waitForTimeout(50);
      assert.deepEqual(await names(page), ['A']);
      assert.equal((await calls(page, 'describe')).length, 1);
    });
  });

  test('drag and drop shows the overlay and adds the dropped folders', async () => {
    await withPage({}, async (page) => {
      const cases = [
        [{ type: 'enter' }, true],
        [{ type: 'over' }, true],
        [{ type: 'leave' }, false],
        [{ type: 'over' }, true],
        [{ type: 'drop' }, false],
      ];
      for (const [payload, shown] of cases) {
        await page.evaluate((p) => QM_MOCK.drop(p), payload);
        assert.equal(await visible(page, 'drop'), shown, JSON.stringify(payload));
      }
      assert.equal(await text(page, 'drop'), 'Drop folders to add them');
      await page.evaluate(() => QM_MOCK.drop({ type: 'drop', paths: ['/x/One', '/x/Two'] }));
      await page.waitForFunction(() => document.querySelectorAll('#sources .src').length === 2);
      assert.deepEqual((await names(page)).sort(), ['One', 'Two']);
    });
  });
});

// ---- the skipped folders ----

describe('skipped folders', () => {
  const DAMAGED = 'Quillmoor\u2019s settings file was damaged, so the skipped folders were forgotten. Add them again.';
  const VMS = { rule: '/Users/you/Virtual Machines', kind: 'folder' };
  const VMDK = { rule: '*.vmdk', kind: 'name' };
  const named = (rule) => ({ rule, kind: 'name' });
  const folder = (rule) => ({ rule, kind: 'folder' });
  // Each row's rule, as its title holds it.
  const rules = (page) => page.$$eval('#skipped .src', (l) => l.map((li) => li.title));
  const sent = (page) => calls(page, 'setSkipped').then((c) => c.map((args) => args[0]));
  const rowsAre = (page, titles) => page.waitForFunction((want) => JSON.stringify(Array.from(
    document.querySelectorAll('#skipped .src'), (li) => li.title)) === JSON.stringify(want), titles);
  const loaded = (page) => page.waitForFunction(() => !document.getElementById('skip-add').disabled);
  const locked = (page) => page.evaluate(() => ['skip-add', 'skip-name'].map((id) => document.getElementById(id).disabled)
    .concat(Array.from(document.querySelectorAll('#skipped .rm'), (b) => b.disabled)));
  async function type(page, text) {
    await page.fill('#skip-name', text);
    await page.press('#skip-name', 'Enter');
  }

  test('start-up shows what skipped answers, and a problem once the places are in', async () => {
    const found = [{ name: 'Apple Photos', kind: 'apple_photos', path: '/Users/you/Pictures/Photos Library.photoslibrary', note: '' }];
    const READ = 'Quillmoor could not read its settings: permission denied.';
    // label, hook, rows (name, sub), error line, editable
    const cases = [
      ['two rules', { skipped: { rules: [VMS, VMDK], problem: null } },
        [['Virtual Machines', '~/Virtual Machines'], ['*.vmdk', 'Files and folders named like this']], null, true],
      ['damaged settings', { skipped: { rules: [], problem: DAMAGED } }, [], DAMAGED, true],
      ['no answer', { skipped: null }, [], null, true],
      // Unknown rules cannot be changed: a change would drop them.
      ['no rules known', { skippedError: READ }, [], READ, false],
    ];
    for (const [label, cfg, rows, err, editable] of cases) {
      await withPage(Object.assign({ found }, cfg), async (page) => {
        if (editable) await loaded(page);
        if (err) await page.waitForFunction(() => !document.getElementById('err').hidden);
        const got = await page.$$eval('#skipped .src', (l) => l.map((li) => [li.querySelector('.src-name').textContent, li.querySelector('.src-sub').textContent]));
        assert.deepEqual(got, rows, label);
        assert.equal(await visible(page, 'skip-empty'), rows.length === 0, label);
        assert.equal(await visible(page, 'err'), !!err, label);
        if (err) assert.equal(await text(page, 'err'), err, label);
        assert.deepEqual(await locked(page), Array(2 + rows.length).fill(!editable), label);
        // The Photos library added at start-up did not clear the line.
        assert.deepEqual(await names(page), ['Apple Photos'], label);
        assert.equal((await calls(page, 'skipped')).length, 1, label);
      });
    }
  });

  test('a folder reads as a place, a name as its pattern, each with its own remove button', async () => {
    const rows = [VMS, VMDK, folder('/var/home/ann/VMs/'), folder('/')];
    const found = [{ name: 'debian', kind: 'this_mac', path: '/var/home/ann', note: '' }];
    await withPage({ found, platform: 'linux', skipped: { rules: rows, problem: null } }, async (page) => {
      await loaded(page);
      const icons = await page.evaluate(() => [QM_ICONS.folder, QM_ICONS.tag].map((m) => {
        const span = document.createElement('span');
        span.innerHTML = m;
        return span.innerHTML;
      }));
      const got = await page.$$eval('#skipped .src', (l) => l.map((li) => ({
        title: li.title,
        name: li.querySelector('.src-name').textContent,
        sub: li.querySelector('.src-sub').textContent,
        mono: ['.src-name', '.src-sub'].map((s) => li.querySelector(s).classList.contains('mono')),
        icon: li.querySelector('.ic').innerHTML,
        rm: li.querySelector('.rm').getAttribute('aria-label'),
      })));
      assert.deepEqual(got, [
        { title: VMS.rule, name: 'Virtual Machines', sub: '~/Virtual Machines', mono: [false, true], icon: icons[0], rm: 'Stop skipping /Users/you/Virtual Machines' },
        { title: '*.vmdk', name: '*.vmdk', sub: 'Files and folders named like this', mono: [true, false], icon: icons[1], rm: 'Stop skipping *.vmdk' },
        { title: '/var/home/ann/VMs/', name: 'VMs', sub: '~/VMs/', mono: [false, true], icon: icons[0], rm: 'Stop skipping /var/home/ann/VMs/' },
        { title: '/', name: '/', sub: '/', mono: [false, true], icon: icons[0], rm: 'Stop skipping /' },
      ]);
      assert.equal(await page.$eval('#skip-name', (f) => [f.placeholder, f.getAttribute('aria-label')].join(' | ')),
        'Skip files or folders named\u2026 | Skip files or folders named');
    });
  });

  test('Skip a folder adds each picked folder, sends the whole list and shows the answer', async () => {
    await withPage({ skipped: { rules: [VMDK], problem: null }, picks: ['/p/Junk/', '/p/VMs', '/p/VMs'] }, async (page) => {
      await loaded(page);
      await page.click('#skip-add');
      // The backend answers the folder without its slash.
      await rowsAre(page, ['*.vmdk', '/p/Junk', '/p/VMs']);
      assert.deepEqual(await sent(page), [[VMDK, folder('/p/Junk/'), folder('/p/VMs')]]);
      assert.equal(await visible(page, 'skip-empty'), false);
    });
    // A dismissed picker sends nothing: the only change is the name typed after.
    await withPage({ picks: [] }, async (page) => {
      await loaded(page);
      await page.click('#skip-add');
      await type(page, 'Cache');
      await rowsAre(page, ['Cache']);
      assert.deepEqual(await sent(page), [[named('Cache')]]);
      assert.equal((await calls(page, 'pickFolders')).length, 1);
    });
  });

  test('Enter in the field adds the name, trimmed; an empty or a known name sends nothing', async () => {
    // typed, rows after, the field after
    const cases = [
      ['  node_modules  ', ['*.vmdk', 'node_modules'], ''],
      ['   ', ['*.vmdk', 'node_modules'], '   '],
      ['', ['*.vmdk', 'node_modules'], ''],
      ['*.VMDK', ['*.vmdk', 'node_modules'], ''],
      ['Cache?', ['*.vmdk', 'node_modules', 'Cache?'], ''],
    ];
    await withPage({ skipped: { rules: [VMDK], problem: null } }, async (page) => {
      await loaded(page);
      for (const [typed, rows, field] of cases) {
        await type(page, typed);
        await page.waitForFunction((v) => document.getElementById('skip-name').value === v, field);
        await rowsAre(page, rows);
      }
      assert.deepEqual(await sent(page), [[VMDK, named('node_modules')], [VMDK, named('node_modules'), named('Cache?')]]);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'skip-name');
    });
  });

  test('remove sends the list without that rule, and quick removals build on each other', async () => {
    const A = folder('/p/A');
    const B = named('B*');
    const C = folder('/p/C');
    await withPage({ skipped: { rules: [A, B, C], problem: null } }, async (page) => {
      await loaded(page);
      await page.focus('#skipped .src:nth-child(2) .rm');
      await page.keyboard.press('Enter');
      await rowsAre(page, ['/p/A', '/p/C']);
      // The focus goes to the row that took the removed one's place.
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Stop skipping /p/C');
      // The second click comes before the first is answered.
      await page.evaluate(() => document.querySelectorAll('#skipped .rm').forEach((b) => b.click()));
      await rowsAre(page, []);
      assert.deepEqual(await sent(page), [[A, C], [C], []]);
      assert.equal(await visible(page, 'skip-empty'), true);
    });
  });

  test('a refused change shows its sentence and keeps the list', async () => {
    const SLASH = 'A name to skip is one name, without /: use Skip a folder for a folder.';
    const FULL = 'Quillmoor could not save its settings: the disk is full.';
    // label, hook, the change, the field after
    const cases = [
      ['a name with a slash', {}, (page) => type(page, 'Photos/2019'), SLASH, 'Photos/2019'],
      ['settings that cannot be written', { setSkippedError: FULL }, (page) => page.click('#skipped .src:nth-child(1) .rm'), FULL, ''],
    ];
    for (const [label, cfg, change, err, field] of cases) {
      await withPage(Object.assign({ skipped: { rules: [VMS, VMDK], problem: null } }, cfg), async (page) => {
        await loaded(page);
        await change(page);
        await page.waitForFunction(() => !document.getElementById('err').hidden);
        assert.equal(await text(page, 'err'), err, label);
        assert.deepEqual(await rules(page), [VMS.rule, '*.vmdk'], label);
        assert.equal(await page.$eval('#skip-name', (f) => f.value), field, label);
        assert.equal((await sent(page)).length, 1, label);
      });
    }
  });

  test('on the results a refusal shows in sight, and the next change clears it', async () => {
    await withPage({ skipped: { rules: [VMDK], problem: null } }, async (page) => {
      await loaded(page);
      await scanning(page, ['/p/A']);
      await finish(page, outcome());
      await type(page, 'a/b');
      await page.waitForFunction(() => !document.getElementById('err').hidden);
      assert.equal(await visible(page, 'err'), true);
      assert.equal(await page.$eval('#err', (e) => e.closest('.view').id), 'results');
      await type(page, 'ab');
      await rowsAre(page, ['*.vmdk', 'ab']);
      assert.equal(await visible(page, 'err'), false);
      assert.equal(await visible(page, 'results'), true);
      // Back on the ready view, the line is in its place under the scan button.
      await add(page, ['/p/B']);
      assert.equal(await page.$eval('#err', (e) => e.previousElementSibling.id), 'scan');
    });
  });

  test('nothing can be changed while a scan runs', async () => {
    await withPage({ skipped: { rules: [VMDK], problem: null }, picks: ['/p/Late'] }, async (page) => {
      await loaded(page);
      assert.deepEqual(await locked(page), [false, false, false]);
      await scanning(page, ['/p/A']);
      assert.deepEqual(await locked(page), [true, true, true]);
      assert.equal(await page.$eval('#skipped .rm', (b) => getComputedStyle(b).display), 'none');
      // Not even when clicked or typed into from a script.
      await page.evaluate(() => {
        document.getElementById('skip-add').click();
        document.querySelector('#skipped .rm').click();
        const f = document.getElementById('skip-name');
        f.value = 'late';
        f.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      });
      assert.deepEqual(await calls(page, 'pickFolders'), []);
      await finish(page, outcome());
      assert.deepEqual(await locked(page), [false, false, false]);
      await type(page, 'now');
      await rowsAre(page, ['*.vmdk', 'now']);
      assert.deepEqual(await sent(page), [[VMDK, named('now')]]);
    });
  });
});

// ---- results ----

describe('results', () => {
  test('show the outcome: headline, kinds, meta, findings, callout, tiles, advice and notes', async () => {
    await withPage({}, async (page) => {
      await scanning(page, ['/Users/ann/Pictures', '/Volumes/Travel SSD', '/Users/ann/Dropbox']);
      await finish(page, outcome());
      assert.equal(await visible(page, 'results'), true);
      assert.equal(await visible(page, 'scanning'), false);
      assert.equal(await text(page, 'r-head'), '12,408 files in. 12,408 accounted for.');
      assert.equal(await text(page, 'r-kinds'), '11,200 photos, 800 videos, 307 documents and 101 other files.');
      assert.equal(await text(page, 'r-meta'), '3 places, 1 min 34 s. Nothing was changed. Every file has one outcome.');
      assert.equal(await page.$eval('#r-meta strong', (s) => [s.textContent, getComputedStyle(s).color, getComputedStyle(s).fontWeight].join('|')),
        'Every file has one outcome.|rgb(23, 112, 58)|700');
      const found = await page.$$eval('#r-found li', (els) => els.map((li) => [li.querySelector('b') ? li.querySelector('b').textContent : null, li.innerText.replace(/\s+/g, ' ').trim()]));
      assert.deepEqual(found, [
        ['3,800', '3,800 extra copies. 48.2 GB, about US$12 a year.'],
        ['7,405', '7,405 exist in one place only.'],
        ['6,000', '6,000 are in Pictures but not on Travel SSD.'],
        ['1', '1 is only in the cloud and was not compared.'],
        ['2', '2 could not be read.'],
      ]);
      assert.equal(await visible(page, 'r-fda'), true);
      assert.equal(await text(page, 'r-fda-text'), 'macOS kept Quillmoor out of some folders in Travel SSD. Turn on Full Disk Access for Quillmoor, then reopen it and scan again.');

      const tiles = await page.$$eval('#r-pairs .tile', (els) => els.map((b) => ({
        title: b.title,
        name: b.querySelector('.tile-name').textContent,
        badge: b.querySelector('.tile-badge').textContent,
        cap: b.querySelector('.tile-cap').innerHTML,
        capElements: Array.from(b.querySelector('.tile-cap').querySelectorAll('*')).map((e) => e.tagName).join(','),
        size: b.querySelector('.tile-size').textContent,
        img: [b.querySelector('img').alt, b.querySelector('img').decoding, b.querySelector('img').loading],
      })));
      assert.deepEqual(tiles, [
        { title: 'Show in Finder: /Users/ann/Pictures/2019/IMG_0001.JPG', name: 'IMG_0001.JPG', badge: '12,000 copies',
          cap: '<b>Pictures</b> and <b>Travel SSD</b>', capElements: 'B,B', size: '2\u00a0KB', img: ['', 'async', 'lazy'] },
        { title: 'Show in Finder: /Users/ann/Dropbox/<b>bold</b> & "q".jpg', name: 'b> & "q".jpg', badge: '2 copies',
          cap: '<b>Tom &amp; Jerry\'s "Best" &lt;2019&gt;</b> and <b>Pictures</b>', capElements: 'B,B', size: '1.2\u00a0GB', img: ['', 'async', 'lazy'] },
      ]);
      await page.click('#r-pairs .tile >> nth=1');
      assert.deepEqual(await calls(page, 'show'), [['/Users/ann/Dropbox/<b>bold</b> & "q".jpg', true, 1]]);

      assert.deepEqual(await page.$$eval('#r-next li', (l) => l.map((e) => e.textContent)), FAMILY.suggestions);
      assert.equal(await page.$eval('#r-next', (e) => e.tagName), 'OL');
      assert.deepEqual(await page.$$eval('#r-notes li', (l) => l.map((e) => e.textContent)), FAMILY.notes);
      assert.deepEqual(await page.$$eval('#sources .src-count', (l) => l.map((e) => e.textContent)), ['9,000', '3,000', '408']);

      await page.click('#open-report');
      await page.click('#reveal');
      await page.click('#fda');
      assert.deepEqual((await calls(page, 'show')).slice(1), [
        ['/data/scans/2025-03-04T09-05-07Z/report.html', false],
        ['/data/scans/2025-03-04T09-05-07Z/report.html', true],
      ]);
      assert.deepEqual(await calls(page, 'openLink'), [['full-disk-access']]);
    });
  });

  test('photo pairs give at most six tiles, other pairs at most five lines', async () => {
    const photos = Array.from({ length: 8 }, (_, i) => pair(i, 'photo'));
    const mixed = [pair(0, 'document'), pair(1, 'photo', 'Pictures', 'Pictures', 3), pair(2, 'document'), pair(3, 'photo', 'Pictures', 'Pictures', 2)];
    const docs = Array.from({ length: 7 }, (_, i) => pair(i, 'document', 'Travel SSD', 'Travel SSD', 2 + i));
    const cases = [
      ['eight photos', photos, 'tiles', photos.slice(0, 6).map((p) => 'Show in Finder: ' + p.path_a)],
      ['photos among documents', mixed, 'tiles', ['Show in Finder: ' + mixed[1].path_a, 'Show in Finder: ' + mixed[3].path_a]],
      ['documents only', docs, 'pairs', [
        '~/Pictures/document-0.pdf Twice in Travel SSD, 1\u00a0MB',
        '~/Pictures/document-1.pdf All in Travel SSD, 2\u00a0MB',
        '~/Pictures/document-2.pdf All in Travel SSD, 3\u00a0MB',
        '~/Pictures/document-3.pdf All in Travel SSD, 4\u00a0MB',
        '~/Pictures/document-4.pdf All in Travel SSD, 5\u00a0MB',
      ]],
    ];
    for (const [title, pairs, cls, want] of cases) {
      await withPage({}, async (page) => {
        await scanning(page, ['/p/A']);
        await finish(page, outcome(withReport({ sample_pairs: pairs })));
        assert.equal(await visible(page, 'r-pairs-box'), true, title);
        assert.equal(await page.$eval('#r-pairs', (l) => l.className), cls, title);
        const got = await page.$$eval('#r-pairs > li', (els, c) => els.map((li) => (c === 'tiles' ? li.querySelector('.tile').title : li.textContent)), cls);
        assert.deepEqual(got, want, title);
        if (cls === 'pairs') {
          assert.equal(await page.$eval('#r-pairs .pair-path', (s) => getComputedStyle(s).fontFamily.startsWith('"IBM Plex Mono"')), true);
        } else {
          assert.deepEqual(await page.$$eval('#r-pairs .tile-cap', (l) => l.map((e) => e.textContent)).then((c) => c.slice(0, 2)),
            title === 'photos among documents' ? ['All in Pictures', 'Twice in Pictures'] : ['Pictures and Travel SSD', 'Pictures and Travel SSD']);
          // A tile names its pair by its place among all the pairs, documents too.
          await page.click('#r-pairs .tile >> nth=1');
          assert.deepEqual(await calls(page, 'show'), [[pairs[title === 'photos among documents' ? 3 : 1].path_a, true, title === 'photos among documents' ? 3 : 1]], title);
        }
      });
    }
  });

  test('empty parts of a result are hidden', async () => {
    const report = withReport({
      sample_pairs: [], suggestions: [], notes: [], accounted: false,
      sources: [Object.assign({}, FAMILY.sources[0], { unreadable: 0 })],
    });
    await withPage({}, async (page) => {
      await scanning(page, ['/p/A']);
      await finish(page, outcome(report, { kinds: '', seconds: 0.2 }));
      assert.equal(await visible(page, 'r-kinds'), false);
      assert.equal(await visible(page, 'r-pairs-box'), false);
      assert.equal(await visible(page, 'r-next-box'), false);
      assert.equal(await visible(page, 'r-fda'), false);
      assert.equal(await page.$$eval('#r-notes li', (l) => l.length), 0);
      assert.equal(await text(page, 'r-meta'), '1 place, under a second. Nothing was changed. ');
    });
  });

  test('whole folders: a row per folder, a line for the rest, hidden when there are none', async () => {
    const rows = [
      { text: 'Travel SSD/Backup/Photos 2019 is a whole copy of Pictures/2019: 1,204 files, 3.1 GB, of which 0 KB would be freed.',
        names: ['Travel SSD/Backup/Photos 2019', 'Pictures/2019'], path: '/Volumes/Travel SSD/Backup/Photos 2019', at: 0 },
      { text: 'Everything in Pictures/Old is also in Travel SSD: 3 files, 2 MB.',
        names: ['Pictures/Old', 'Travel SSD'], path: '/Users/ann/Pictures/Old', at: 6 },
      { text: 'Pictures holds 1 files that exist nowhere else: 1 KB.', names: ['Pictures'], path: '/Users/ann/Pictures', at: 2 },
    ];
    const cases = [
      ['a report from before whole folders', {}, null],
      ['no whole folders', { folders: [], folders_more: 0 }, null],
      ['none shown, though the report holds some', { folders: [], folders_more: 4 }, null],
      ['all of them', { folders: rows, folders_more: 0 }, ''],
      ['more than are shown', { folders: rows.slice(0, 1), folders_more: 1234 }, 'and 1,234 more in the report'],
    ];
    for (const [title, extra, more] of cases) {
      await withPage({}, async (page) => {
        await scanning(page, ['/p/A']);
        await finish(page, outcome(FAMILY, extra));
        assert.equal(await visible(page, 'r-folders-box'), more !== null, title);
        if (more === null) return;
        const shown = await page.$$eval('#r-folders > li', (l) => l.map((li) => [li.querySelector('.folder-text').textContent,
          li.querySelector('button').textContent, li.querySelector('button').getAttribute('aria-label')]));
        assert.deepEqual(shown, extra.folders.map((f) => [f.text, 'Show', 'Show in Finder: ' + f.path]), title);
        assert.equal(await visible(page, 'r-folders-more'), more !== '', title);
        assert.equal(await text(page, 'r-folders-more'), more, title);
        // Each button reveals its own folder, named by its place in the report.
        const buttons = await page.$$('#r-folders button');
        for (const b of buttons.reverse()) await b.click();
        assert.deepEqual(await calls(page, 'show'), extra.folders.map((f) => [f.path, true, null, f.at]).reverse(), title);
      });
    }
  });

  test('since the last scan: what changed, and whether a file lost its last copy', async () => {
    const LOST = '/Users/ann/Pictures/2019/IMG_0001.JPG';
    const LINES = ['Since 12 March: 1,204 files added, 3 removed, 18 moved, 2 changed.', 'The clean-up freed 3.1 GB: 812 extra copies removed.'];
    const NOTE = 'The earlier scan was made by an older Quillmoor, so moves were found by name, size and content only.';
    const gone = { lines: LINES, lost: `3 files (12 MB) are gone and have no copy left, such as ${LOST}.`, lost_any: true,
      names: [LOST], path: '/Users/ann/Pictures/2019', at: 0 };
    const calm = { lines: LINES.slice(0, 1), lost: 'No file lost its last copy.', lost_any: false, names: [], path: '' };
    const HIDDEN = { shown: false };
    // Each outcome follows the one before on the same page, so nothing of a
    // scan may stay behind for the next.
    const cases = [
      ['an outcome from before scans were compared', {}, HIDDEN],
      ['files lost, their folder at place 0', { since: gone },
        { shown: true, lines: LINES, lost: gone.lost, look: 'warn', note: null, button: 'Show in Finder: /Users/ann/Pictures/2019' }],
      ['a first scan', { since: null }, HIDDEN],
      ['nothing lost, with a note', { since: Object.assign({}, calm, { note: NOTE }) },
        { shown: true, lines: calm.lines, lost: calm.lost, look: 'ok', note: NOTE, button: null }],
      ['files lost, no folder to reveal', { since: Object.assign({}, gone, { path: '', at: undefined }) },
        { shown: true, lines: LINES, lost: gone.lost, look: 'warn', note: null, button: null }],
      ['files lost, a folder without its place', { since: Object.assign({}, gone, { at: undefined, note: '' }) },
        { shown: true, lines: LINES, lost: gone.lost, look: 'warn', note: null, button: null }],
      ['files lost, a place that is no number', { since: Object.assign({}, gone, { at: '7' }) },
        { shown: true, lines: LINES, lost: gone.lost, look: 'warn', note: null, button: null }],
      ['nothing lost after files were', { since: calm },
        { shown: true, lines: calm.lines, lost: calm.lost, look: 'ok', note: null, button: null }],
      ['nothing to say', { since: {} }, HIDDEN],
    ];
    await withPage({}, async (page) => {
      await add(page, ['/p/A']);
      for (const [title, extra, want] of cases) {
        await page.evaluate(() => document.querySelector('#results:not([hidden]) #again, #ready:not([hidden]) #scan').click());
        await page.waitForFunction(() => document.body.classList.contains('scanning'));
        await finish(page, outcome(FAMILY, extra));
        const got = await page.evaluate(() => {
          const $ = (id) => document.getElementById(id);
          const shown = (e) => !e.hidden && e.getClientRects().length > 0;
          if (!shown($('r-since-box'))) return { shown: false };
          const cs = getComputedStyle($('r-since-lost-text'));
          const meta = getComputedStyle(document.querySelector('#r-meta strong'));
          const bg = getComputedStyle($('r-since-lost')).backgroundColor;
          const button = $('r-since-lost').querySelector('button');
          return {
            shown: true,
            lines: Array.from($('r-since-lines').children, (li) => li.textContent),
            lost: shown($('r-since-lost')) ? $('r-since-lost-text').textContent : null,
            // Calm reads as the meta line's "Every file has one outcome."; a warning in the error colour on the callout's ground.
            look: cs.color === meta.color && cs.fontWeight === meta.fontWeight && bg === 'rgba(0, 0, 0, 0)' ? 'ok'
              : cs.color === 'rgb(180, 35, 24)' && bg === 'rgb(251, 230, 223)' ? 'warn' : `${cs.color} on ${bg}`,
            note: shown($('r-since-note')) ? $('r-since-note').textContent : null,
            button: button ? button.getAttribute('aria-label') : null,
          };
        });
        assert.deepEqual(got, want, title);
        if (!want.button) continue;
        await page.click('#r-since-lost button');
        const shows = await calls(page, 'show');
        assert.deepEqual(shows[shows.length - 1], [extra.since.path, true, null, extra.since.at], title);
      }
    });
  });

  test('several places with unreadable folders are all named', async () => {
    const report = withReport({
      sources: FAMILY.sources.map((s, i) => Object.assign({}, s, { unreadable: i === 1 ? 0 : 3 })),
    });
    await withPage({}, async (page) => {
      await scanning(page, ['/p/A']);
      await finish(page, outcome(report));
      assert.equal(await text(page, 'r-fda-text'),
        'macOS kept Quillmoor out of some folders in Pictures and Tom & Jerry\'s "Best" <2019>. Turn on Full Disk Access for Quillmoor, then reopen it and scan again.');
    });
  });

  test('a thumbnail that cannot load leaves the file name', async () => {
    const report = withReport({ sample_pairs: [pair(0, 'photo'), Object.assign(pair(1, 'photo'), { path_a: '/Users/ann/broken.jpg' })] });
    await withPage({}, async (page) => {
      await scanning(page, ['/p/A']);
      await finish(page, outcome(report));
      await page.evaluate(() => document.querySelectorAll('#r-pairs img').forEach((i) => { i.loading = 'eager'; }));
      await page.waitForFunction(() => document.querySelectorAll('#r-pairs img').length === 1);
      const tiles = await page.$$eval('#r-pairs .tile', (els) => els.map((b) => [!!b.querySelector('img'), b.querySelector('.tile-name').textContent]));
      assert.deepEqual(tiles, [[true, 'photo-0.jpg'], [false, 'broken.jpg']]);
      assert.equal(await page.$eval('#r-pairs img', (i) => i.complete && i.naturalWidth > 0), true);
    });
  });

  test('changing the list forgets the outcome; scan again starts a new scan', async () => {
    await withPage({ describe: { '/p/B': { name: 'B' } } }, async (page) => {
      await scanning(page, ['/p/A']);
      await finish(page, outcome());
      await page.click('#again');
      await page.waitForFunction(() => QM_TEST.scans.length === 2);
      assert.equal(await visible(page, 'scanning'), true);
      await finish(page, outcome());
      await add(page, ['/p/B']);
      assert.equal(await visible(page, 'ready'), true);
      assert.deepEqual(await page.$$eval('#sources .src-count', (l) => l.map((e) => e.textContent)), ['', '']);
      await page.evaluate(() => document.getElementById('clean').click());
      assert.equal(await text(page, 'up-title'), 'Merge it all into one library.');
      await page.click('#up-close');
    });
  });
});

describe('plans dialog', () => {
  test('its title counts the copies to clean up', async () => {
    const cases = [
      [null, 'Merge it all into one library.'],
      [{ extra_copies: 17390, extra_gb: 41.2 }, 'Clean up 17,390 copies and 41 GB.'],
      [{ extra_copies: 1, extra_gb: 0.3 }, 'Clean up 1 copy.'],
      [{ extra_copies: 2, extra_gb: 0.5 }, 'Clean up 2 copies and 1 GB.'],
      [{ extra_copies: 0, extra_gb: 0 }, 'Merge it all into one library.'],
    ];
    for (const [dup, want] of cases) {
      await withPage({}, async (page) => {
        if (dup) {
          await scanning(page, ['/p/A']);
          await finish(page, outcome(withReport({ duplicates: Object.assign({}, FAMILY.duplicates, dup) })));
          await page.click('#clean');
        } else {
          await page.evaluate(() => document.getElementById('clean').click());
        }
        assert.equal(await text(page, 'up-title'), want);
        assert.equal(await page.$eval('#upgrade', (d) => d.open && d.matches(':modal')), true);
        await page.click('#up-close');
        assert.equal(await page.$eval('#upgrade', (d) => d.open), false);
      });
    }
  });

  test('each plan opens its purchase link and closes the dialog', async () => {
    await withPage({}, async (page) => {
      const plans = await page.$$eval('#upgrade .plan', (els) => els.map((li) => ({
        rec: li.classList.contains('rec'),
        primary: li.querySelector('button').classList.contains('primary'),
        key: li.querySelector('button').dataset.plan,
        border: getComputedStyle(li).borderTopColor,
      })));
      assert.deepEqual(plans.map((p) => [p.rec, p.primary, p.key]), [[true, true, 'personal'], [false, false, 'family']]);
      assert.equal(plans[0].border, 'rgb(173, 47, 20)');
      const labels = await page.$eval('#upgrade', (d) => [d.getAttribute('aria-labelledby'), d.getAttribute('aria-describedby')]);
      assert.deepEqual(labels, ['up-title', 'up-text']);
      for (const key of ['personal', 'family']) {
        await page.evaluate(() => document.getElementById('clean').click());
        await page.click(`#upgrade [data-plan="${key}"]`);
        assert.equal(await page.$eval('#upgrade', (d) => d.open), false);
      }
      assert.deepEqual(await calls(page, 'openLink'), [['personal'], ['family']]);
    });
  });
});

// ---- the words of each platform ----

describe('platform words', () => {
  const MAC = {
    found: 'Found on this Mac', stays: 'The report stays on this Mac.', reveal: 'Show in Finder',
    blocked: 'Needs Full Disk Access', button: 'Open Privacy settings',
    keeps: ['macOS keeps Apple Photos private. To count it, turn on Full Disk Access for Quillmoor, then reopen Quillmoor.',
      'macOS keeps Apple Photos and Mail private. To count them, turn on Full Disk Access for Quillmoor, then reopen Quillmoor.'],
    keptOut: 'macOS kept Quillmoor out of some folders in Travel SSD. Turn on Full Disk Access for Quillmoor, then reopen it and scan again.',
    tile: 'Show in Finder: /Users/ann/Pictures/2019/IMG_0001.JPG',
  };
  const LINUX = {
    found: 'Found on this computer', stays: 'The report stays on this computer.', reveal: 'Show in Files',
    blocked: 'No permission to read', button: null,
    keeps: ['The permissions of Apple Photos keep Quillmoor out. To count it, give your user permission to read it, then add it again.',
      'The permissions of Apple Photos and Mail keep Quillmoor out. To count them, give your user permission to read them, then add them again.'],
    keptOut: 'The permissions of some folders in Travel SSD kept Quillmoor out. Give your user permission to read them, then scan again.',
    tile: 'Show in Files: /Users/ann/Pictures/2019/IMG_0001.JPG',
  };
  const cases = [[undefined, MAC], ['mac', MAC], ['linux', LINUX]];

  for (const [platform, want] of cases) {
    test(`${platform || 'the mock\'s default'}: file manager, computer and access rules`, async () => {
      const found = [{ name: 'Box', kind: 'box', path: '/Users/you/Box', note: 'Folder kept by Box' }];
      const cfg = { platform, found, describe: { '/Apple Photos': { name: 'Apple Photos', blocked: true }, '/Mail': { name: 'Mail', blocked: true } } };
      await withPage(cfg, async (page) => {
        assert.equal(await text(page, 'found-h'), want.found);
        assert.equal(await page.$eval('#ready li:last-child', (li) => li.textContent), want.stays);
        await add(page, ['/Apple Photos']);
        assert.equal(await page.$eval('#sources .src-sub', (e) => e.textContent), want.blocked);
        assert.equal(await text(page, 'ready-fda-text'), want.keeps[0]);
        await add(page, ['/Mail']);
        assert.equal(await text(page, 'ready-fda-text'), want.keeps[1]);
        // The names inside the callout are isolated.
        assert.deepEqual(await page.$$eval('#ready-fda-text bdi', (l) => l.map((b) => b.textContent)), ['Apple Photos', 'Mail']);
        assert.equal(await visible(page, 'ready-fda-open'), want.button !== null);
        if (want.button) assert.equal(await text(page, 'ready-fda-open'), want.button);

        await startScan(page);
        await finish(page, outcome());
        assert.equal(await text(page, 'r-fda-text'), want.keptOut);
        assert.equal(await visible(page, 'fda'), want.button !== null);
        assert.equal(await text(page, 'reveal'), want.reveal);
        assert.equal(await page.$eval('#r-pairs .tile', (b) => b.title), want.tile);
      });
    });
  }
});

// ---- names and paths from the disks ----

describe('names from the disks', () => {
  const RLO = '\u202e';
  const LONG = 'Holiday_pictures_from_the_lake_house_' + 'x'.repeat(240);

  test('renaming drops zero-width, format and control characters', async () => {
    const cases = [
      ['Pho\u200btos', 'Photos'],
      ['\u200d\u200c\ufeffTrip\u2060 2019', 'Trip 2019'],
      [RLO + 'gpj.exe', 'gpj.exe'],
      ['\u2066Ann\u2069 \u00adscans', 'Ann scans'],
      ['Bell\u0007 book', 'Bell book'],
      ['\u200b\u200b', 'Apple Photos'],
      ['Notizen \u05e9\u05dc\u05d5\u05dd', 'Notizen \u05e9\u05dc\u05d5\u05dd'],
    ];
    await withPage({ describe: { '/photos': { name: 'Apple Photos' }, '/mac': { name: 'Photos 2' } } }, async (page) => {
      await add(page, ['/photos']);
      await add(page, ['/mac']);
      for (const [typed, want] of cases) {
        await page.evaluate((n) => QM_MOCK.page.rename(0, n), typed);
        assert.equal((await names(page))[0], want, JSON.stringify(typed));
        await page.evaluate(() => QM_MOCK.page.rename(0, 'Apple Photos'));
      }
      // Without its invisible characters the name is taken.
      await page.evaluate(() => QM_MOCK.page.rename(0, 'Photos\u200b 2'));
      assert.equal(await text(page, 'err'), 'Another place is already called Photos 2. Pick another name.');
      assert.deepEqual(await page.$$eval('#err bdi', (l) => l.map((b) => b.textContent)), ['Photos 2']);
    });
  });

  test('received names lose their invisible characters, so look-alikes differ', async () => {
    const cfg = { describe: { '/a': { name: 'Photos' }, '/b': { name: 'Pho\u200btos' }, '/c': { name: '\u200b\u2060' }, '/d': { name: ' Trip   \u202e2019 ' } } };
    await withPage(cfg, async (page) => {
      for (const p of ['/a', '/b', '/c', '/d']) await add(page, [p]);
      assert.deepEqual(await names(page), ['Photos', 'Photos 2', '/c', 'Trip 2019']);
    });
  });

  test('every name and path shown is isolated from the words around it', async () => {
    const evil = 'Evil' + RLO + 'dir';
    const report = withReport({
      sources: [Object.assign({}, FAMILY.sources[1], { name: evil, unreadable: 2 }), Object.assign({}, FAMILY.sources[0], { unreadable: 0 })],
      sample_pairs: [Object.assign(pair(0, 'document', evil, 'Pictures'), { path_a: '/Users/ann/' + RLO + 'fdp.exe' })],
      suggestions: [`Keep ${evil}: it holds 12 files that exist nowhere else.`],
      notes: [`2 folders in ${evil} could not be read.`],
    });
    const findings = [`12 are in ${evil} but not on Pictures.`, 'No file is stored twice.'];
    // A Hebrew name: right to left, but nothing to clean away.
    const hebrew = '\u05ea\u05de\u05d5\u05e0\u05d5\u05ea 2019';
    const folders = [
      { text: `${evil}/Old is a whole copy of Pictures/${hebrew}: 3 files, 2 MB.`, names: [`${evil}/Old`, `Pictures/${hebrew}`], path: '/x/Old', at: 0 },
      { text: `Pictures/${hebrew} holds 4 files that exist nowhere else: 1 KB.`, names: [`Pictures/${hebrew}`], path: '/x/heb', at: 1 },
    ];
    const since = {
      lines: [`Since 12 March: 3 files added in ${evil}, 1 moved to Pictures/${hebrew}.`],
      lost: `1 file (2 MB) is gone and has no copy left, such as /x/${evil}/${hebrew}.jpg.`, lost_any: true,
      names: [evil, `Pictures/${hebrew}`, `/x/${evil}/${hebrew}.jpg`], path: `/x/${evil}`, at: 3,
      note: `The earlier scan of ${evil} was made by an older Quillmoor.`,
    };
    await withPage({ describe: { '/x/heb': { name: hebrew } } }, async (page) => {
      await add(page, ['/x/heb']);
      const row = await page.$eval('#sources .src', (li) => ['.src-name', '.src-sub'].map((s) => getComputedStyle(li.querySelector(s)).unicodeBidi));
      assert.deepEqual(row, ['isolate', 'isolate']);
      await startScan(page);
      const isolated = (sel) => page.$$eval(sel + ' bdi', (l) => l.map((b) => b.textContent));
      assert.deepEqual(await isolated('#s-title'), [hebrew]);
      assert.deepEqual(await isolated('#s-phase'), [hebrew]);
      await finish(page, outcome(report, { findings, folders, since }));
      assert.deepEqual(await isolated('#r-found'), [evil, 'Pictures']);
      assert.deepEqual(await isolated('#r-since-box'), [evil, `Pictures/${hebrew}`, `/x/${evil}/${hebrew}.jpg`, evil]);
      assert.deepEqual(await isolated('#r-folders'), [`${evil}/Old`, `Pictures/${hebrew}`, `Pictures/${hebrew}`]);
      assert.deepEqual(await isolated('#r-fda-text'), [evil]);
      assert.deepEqual(await isolated('#r-next'), [evil]);
      assert.deepEqual(await isolated('#r-notes'), [evil]);
      assert.deepEqual(await isolated('#r-pairs'), ['~/' + RLO + 'fdp.exe', evil, 'Pictures']);
      assert.equal(await text(page, 'r-found'), findings.join(''));
      // A failure that names a place isolates it too.
      await page.click('#again');
      await fail(page, `${hebrew} cannot be read at /x/heb.`);
      assert.deepEqual(await isolated('#err'), [hebrew, '/x/heb']);
    });
    // Photo tiles: the caption's names are isolated by the style.
    await withPage({}, async (page) => {
      await scanning(page, ['/p/A']);
      await finish(page, outcome(withReport({ sample_pairs: [pair(0, 'photo', evil, 'Pictures')] })));
      assert.deepEqual(await page.$$eval('#r-pairs .tile-cap b, #r-pairs .tile-name', (l) => l.map((b) => getComputedStyle(b).unicodeBidi)),
        ['isolate', 'isolate', 'isolate']);
    });
  });

  test('long unbroken names wrap or are cut, and nothing grows wider than the window', async () => {
    const report = withReport({
      sources: [Object.assign({}, FAMILY.sources[0], { name: LONG, unreadable: 1 }), FAMILY.sources[1]],
      sample_pairs: [pair(0, 'photo', LONG, LONG), Object.assign(pair(1, 'photo', LONG, 'Pictures'), { path_a: '/Users/ann/' + LONG + '.jpg' })],
      suggestions: [`Keep ${LONG}: it holds 12 files that exist nowhere else.`],
      notes: [`2 folders in ${LONG} could not be read.`],
    });
    const findings = [`12 are in ${LONG} but not on Pictures.`];
    const folders = [{ text: `${LONG}/${LONG} is a whole copy of Pictures/${LONG}: 3 files, 2 MB.`,
      names: [`${LONG}/${LONG}`, `Pictures/${LONG}`], path: `/x/${LONG}/${LONG}`, at: 0 }];
    const since = { lines: [`Since 12 March: 3 files added in ${LONG}.`], lost: `1 file (2 MB) is gone and has no copy left, such as /x/${LONG}/${LONG}.jpg.`,
      lost_any: true, names: [LONG, `/x/${LONG}/${LONG}.jpg`], path: `/x/${LONG}`, at: 0, note: `The earlier scan of ${LONG} was made by an older Quillmoor.` };
    for (const viewport of [{ width: 1080, height: 780 }, { width: 820, height: 620 }]) {
      const found = [{ name: LONG, kind: 'folder', path: '/Volumes/' + LONG, note: LONG }];
      await withPage({ found, describe: { ['/x/' + LONG]: { name: LONG, blocked: true } } }, async (page) => {
        // Every box of the page stays inside the window, and the main pane never scrolls sideways.
        const inside = () => page.evaluate(() => {
          const main = document.getElementById('main');
          const over = Array.from(document.querySelectorAll('body *')).filter((e) => {
            if (e.closest('[hidden]') || e.closest('dialog')) return false;
            const r = e.getBoundingClientRect();
            return r.width > 0 && r.right > window.innerWidth + 0.5;
          }).map((e) => e.tagName + '.' + e.className);
          return { over, main: [main.scrollWidth, main.clientWidth], doc: document.documentElement.scrollWidth };
        });
        const check1 = async (where) => {
          const got = await inside();
          assert.deepEqual(got.over, [], where);
          assert.ok(got.main[0] <= got.main[1], `${where}: main pane ${got.main}`);
          assert.ok(got.doc <= viewport.width, `${where}: page ${got.doc}`);
        };
        await add(page, ['/x/' + LONG]);
        await check1('ready');
        // Rows and suggestions cut the name with an ellipsis.
        const cut = await page.$$eval('.src-name, .src-sub', (l) => l.map((e) => [getComputedStyle(e).textOverflow, e.scrollWidth > e.clientWidth]));
        assert.ok(cut.length >= 3 && cut.every(([t]) => t === 'ellipsis'), JSON.stringify(cut));
        await startScan(page);
        await check1('scanning');
        await finish(page, outcome(report, { findings, folders, folders_more: 1, since }));
        assert.equal(await visible(page, 'r-folders-box'), true);
        assert.equal(await visible(page, 'r-since-box'), true);
        await check1('results');
        // The sentence wraps; the button beside it keeps its whole word.
        assert.equal(await page.$eval('#r-folders button', (b) => b.scrollWidth <= b.clientWidth), true);
        assert.equal(await page.$eval('#r-since-lost button', (b) => b.scrollWidth <= b.clientWidth), true);
        // Tile captions wrap within their tile.
        const tiles = await page.$$eval('#r-pairs .tile', (l) => l.map((t) => {
          const r = t.getBoundingClientRect();
          return Array.from(t.querySelectorAll('*')).every((e) => e.getBoundingClientRect().right <= r.right + 0.5);
        }));
        assert.deepEqual(tiles, [true, true]);
      }, { viewport });
    }
  });

  test('skipped folders and names are isolated, cut with an ellipsis, and stay in the sidebar', async () => {
    const hebrew = '\u05ea\u05de\u05d5\u05e0\u05d5\u05ea 2019';
    const list = [
      { rule: '/Users/you/' + LONG, kind: 'folder' },
      { rule: `/Volumes/${hebrew}/${RLO}sMV`, kind: 'folder' },
      { rule: LONG + '*', kind: 'name' },
      { rule: hebrew + '?', kind: 'name' },
    ];
    for (const viewport of [{ width: 1080, height: 780 }, { width: 820, height: 620 }]) {
      await withPage({ skipped: { rules: list, problem: null } }, async (page) => {
        await page.waitForFunction(() => document.querySelectorAll('#skipped .src').length === 4);
        const got = await page.evaluate(() => {
          const sideEl = document.querySelector('.side');
          const side = sideEl.getBoundingClientRect();
          const texts = Array.from(document.querySelectorAll('#skipped .src-name, #skipped .src-sub'));
          return {
            bidi: [...new Set(texts.map((e) => getComputedStyle(e).unicodeBidi))],
            ellipsis: [...new Set(texts.map((e) => getComputedStyle(e).textOverflow))],
            cut: texts.map((e) => e.scrollWidth > e.clientWidth),
            names: texts.filter((e) => e.classList.contains('src-name')).map((e) => e.textContent),
            out: Array.from(document.querySelectorAll('#skip-box *')).filter((e) => e.getBoundingClientRect().right > side.right + 0.5).length,
            side: sideEl.scrollWidth <= sideEl.clientWidth,
            doc: document.documentElement.scrollWidth,
          };
        });
        const where = `${viewport.width}`;
        assert.deepEqual(got.bidi, ['isolate'], where);
        assert.deepEqual(got.ellipsis, ['ellipsis'], where);
        // The long folder's name and path, and the long pattern.
        assert.deepEqual([0, 1, 4].map((i) => got.cut[i]), [true, true, true], where);
        // The folder's name loses its invisible characters, as a place's does.
        assert.deepEqual(got.names, [LONG, 'sMV', LONG + '*', hebrew + '?'], where);
        assert.equal(got.out, 0, where);
        assert.equal(got.side, true, where);
        assert.ok(got.doc <= viewport.width, `${where}: page ${got.doc}`);
      }, { viewport });
    }
  });
});

// ---- small matters of look ----

describe('overlay, dialog and rename field', () => {
  test('the drop overlay is opaque enough to read over the page', async () => {
    for (const colorScheme of ['light', 'dark']) {
      await withPage({}, async (page) => {
        await page.evaluate(() => QM_MOCK.drop({ type: 'enter' }));
        const alpha = await page.$eval('#drop', (d) => {
          const c = getComputedStyle(d).backgroundColor;
          const m = /\/\s*([\d.]+)\)$/.exec(c) || /rgba\([^)]*,\s*([\d.]+)\)$/.exec(c);
          return m ? Number(m[1]) : 1;
        });
        assert.ok(alpha >= 0.95, `${colorScheme}: ${alpha}`);
      }, { colorScheme });
    }
  });

  test('the plans dialog opens on "Not now", so Enter buys nothing', async () => {
    await withPage({}, async (page) => {
      await page.evaluate(() => document.getElementById('clean').click());
      assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'up-close');
      await page.keyboard.press('Enter');
      assert.equal(await page.$eval('#upgrade', (d) => d.open), false);
      assert.deepEqual(await calls(page, 'openLink'), []);
    });
  });

  test('the rename field\'s focus ring stays inside its row', async () => {
    await withPage({ describe: { '/a': { name: 'Apple Photos' }, '/b': { name: 'Below' } } }, async (page) => {
      await add(page, ['/a']);
      await add(page, ['/b']);
      await page.focus('#sources .src:nth-child(1) .src-name');
      await page.keyboard.press('Enter');
      const got = await page.$eval('#sources .src-edit', (f) => {
        const cs = getComputedStyle(f);
        const ring = cs.outlineStyle === 'none' ? 0 : parseFloat(cs.outlineWidth) + parseFloat(cs.outlineOffset);
        const r = f.getBoundingClientRect();
        const row = f.closest('.src').getBoundingClientRect();
        return { top: r.top - ring >= row.top, bottom: r.bottom + ring <= row.bottom, shadow: cs.boxShadow, focused: document.activeElement === f };
      });
      assert.deepEqual([got.top, got.bottom, got.focused], [true, true, true]);
      assert.match(got.shadow, /inset/);
    });
  });
});
