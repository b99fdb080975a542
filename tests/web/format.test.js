// The page's text helpers, called inside the page (through the mock's hook).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, open, check } = require('./harness');

const NB = '\u00a0';
const N = (name) => ({ name });  // a name inside a sentence's parts
let env;
let t;

before(async () => {
  env = await setup();
  t = await open(env, { hook: {} });
});

after(async () => {
  if (t) await check(t);
  if (env) await env.close();
});

// Calls text helper `fn` with each case's arguments inside the page.
function call(fn, cases) {
  return t.page.evaluate(([name, list]) => list.map((args) => QM_MOCK.page.text[name](...args)), [fn, cases]);
}

const TABLES = {
  fmt: [
    [[17390], '17,390'],
    [[0], '0'],
    [[undefined], '0'],
    [[999], '999'],
    [[1234567], '1,234,567'],
  ],
  size: [
    [[500], '1' + NB + 'KB'],
    [[1], '1' + NB + 'KB'],
    [[0], '0' + NB + 'KB'],
    [[1500], '2' + NB + 'KB'],
    [[2500], '2' + NB + 'KB'],  // ties to even, as the reports
    [[3500], '4' + NB + 'KB'],
    [[999999], '1000' + NB + 'KB'],
    [[2500000], '2' + NB + 'MB'],
    [[1250000000], '1.2' + NB + 'GB'],
    [[1350000000], '1.4' + NB + 'GB'],
    [[1000000000], '1.0' + NB + 'GB'],
    [[250000000000], '250' + NB + 'GB'],
    [[1000000], '1' + NB + 'MB'],
    [[999999999], '1000' + NB + 'MB'],
    [[1500000000], '1.5' + NB + 'GB'],
    [[12345678901], '12.3' + NB + 'GB'],
    [[100000000000], '100' + NB + 'GB'],
    [[150000000000], '150' + NB + 'GB'],
  ],
  seconds: [
    [[0], 'under a second'],
    [[0.4], 'under a second'],
    [[1.2], '1 second'],
    [[2], '2 seconds'],
    [[59.4], '59 seconds'],
    [[94], '1 min 34 s'],
    [[119.7], '2 min 0 s'],
    [[3725], '62 min 5 s'],
  ],
  short: [
    [['/Users/you/Pictures'], '~/Pictures'],
    [['/Users/you'], '~'],
    [['/Users/you/Library/CloudStorage/OneDrive-Personal/Pictures'], '\u2026/OneDrive-Personal/Pictures'],
    [['/Volumes/Travel SSD'], '/Volumes/Travel SSD'],
    // Long, but only three parts: kept whole.
    [['/Volumes/A drive whose name goes on and on and on'], '/Volumes/A drive whose name goes on and on and on'],
    [['/Volumes/Backup 2019/Old MacBook Pro/Users/ann/Pictures'], '\u2026/ann/Pictures'],
    [['/Usersx/you/Pictures'], '/Usersx/you/Pictures'],
    // The home folder on Linux.
    [['/home/ann/Pictures'], '~/Pictures'],
    [['/home/ann'], '~'],
    [['/home/ann/.local/share/app.quillmoor.Quillmoor/scans/2025'], '\u2026/scans/2025'],
    [['/homework/ann/Pictures'], '/homework/ann/Pictures'],
    [['/srv/home/ann/Pictures'], '/srv/home/ann/Pictures'],
    // A home folder elsewhere, as the suggestions name it.
    [['/data/ann/Pictures', '/data/ann'], '~/Pictures'],
    [['/data/ann', '/data/ann'], '~'],
    [['/data/annex/Pictures', '/data/ann'], '/data/annex/Pictures'],
    [['/home/ann/Pictures', '/data/ann'], '~/Pictures'],
  ],
  listParts: [
    [[[]], []],
    [[['A']], [N('A')]],
    [[['A', 'B']], [N('A'), ' and ', N('B')]],
    [[['A', 'B', 'C']], [N('A'), ', ', N('B'), ' and ', N('C')]],
    [[['Apple Photos', 'Travel SSD', 'Dropbox', 'Box']],
      [N('Apple Photos'), ', ', N('Travel SSD'), ', ', N('Dropbox'), ' and ', N('Box')]],
  ],
};

for (const [fn, cases] of Object.entries(TABLES)) {
  test(`${fn} gives the expected text`, async () => {
    const got = await call(fn, cases.map((c) => c[0]));
    cases.forEach(([args, want], i) => {
      assert.deepEqual(got[i], want, `${fn}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
    });
  });
}

test('finding puts a leading number in bold and the rest plain', async () => {
  const cases = [
    ['3,412 exist in one place only.', '3,412', 'exist in one place only.'],
    ['17,390 extra copies. 41.2 GB, about US$10 a year.', '17,390', 'extra copies. 41.2 GB, about US$10 a year.'],
    ['1 extra copy, taking 2 MB.', '1', 'extra copy, taking 2 MB.'],
    ['No file is stored twice.', null, 'No file is stored twice.'],
    ['1.5 GB is doubled.', null, '1.5 GB is doubled.'],
    ['2019 photos, 3 places.', '2019', 'photos, 3 places.'],
  ];
  const got = await t.page.evaluate((list) => list.map((s) => {
    const li = QM_MOCK.page.text.finding(s);
    const b = li.querySelector('b');
    return {
      tag: li.tagName,
      bold: b ? b.textContent : null,
      boldClass: b ? b.className : null,
      plain: Array.from(li.querySelectorAll('span')).map((x) => x.textContent).join(''),
    };
  }), cases.map((c) => c[0]));
  cases.forEach(([sentence, bold, plain], i) => {
    assert.equal(got[i].tag, 'LI', sentence);
    assert.equal(got[i].bold, bold, sentence);
    assert.equal(got[i].plain, plain, sentence);
    if (bold) assert.equal(got[i].boldClass, 'n', sentence);
  });
});

test('where names the places of a pair, escaped in its markup form', async () => {
  const cases = [
    [{ source_a: 'Pictures', source_b: 'Pictures', copies: 2 }, 'Twice in Pictures', 'Twice in <b>Pictures</b>'],
    [{ source_a: 'Pictures', source_b: 'Pictures', copies: 3 }, 'All in Pictures', 'All in <b>Pictures</b>'],
    [{ source_a: 'Pictures', source_b: 'Travel SSD', copies: 5 }, 'Pictures and Travel SSD',
      '<b>Pictures</b> and <b>Travel SSD</b>'],
    [{ source_a: 'Tom & Jerry\'s "Best" <2019>', source_b: 'Pictures', copies: 2 },
      'Tom & Jerry\'s "Best" <2019> and Pictures',
      '<b>Tom &amp; Jerry\'s &quot;Best&quot; &lt;2019&gt;</b> and <b>Pictures</b>'],
  ];
  const got = await t.page.evaluate((list) => list.map((p) => [
    QM_MOCK.page.text.where(p, false), QM_MOCK.page.text.where(p, true),
  ]), cases.map((c) => c[0]));
  cases.forEach(([, plain, markup], i) => {
    assert.equal(got[i][0], plain);
    assert.equal(got[i][1], markup);
  });
});

test('withNames marks every whole name in a sentence, the longest first', async () => {
  const cases = [
    [['6,000 are in Pictures but not on Travel SSD.', ['Pictures', 'Travel SSD']],
      ['6,000 are in ', N('Pictures'), ' but not on ', N('Travel SSD'), '.']],
    [['1 is in b but not on <b>.', ['b', '<b>']], ['1 is in ', N('b'), ' but not on ', N('<b>'), '.']],
    [['Evil dir and Evil, not Evilish or Medieval.', ['Evil', 'Evil dir']],
      [N('Evil dir'), ' and ', N('Evil'), ', not Evilish or Medieval.']],
    [['Keep Tom & Jerry: 3 files.', ['Tom & Jerry', '']], ['Keep ', N('Tom & Jerry'), ': 3 files.']],
    [['No file is stored twice.', []], ['No file is stored twice.']],
    [['No file is stored twice.', undefined], ['No file is stored twice.']],
  ];
  const got = await t.page.evaluate((list) => list.map((args) => QM_MOCK.page.text.withNames(...args)), cases.map((c) => c[0]));
  cases.forEach(([args, want], i) => assert.deepEqual(got[i], want, JSON.stringify(args)));
});
