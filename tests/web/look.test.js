// How the page looks: colour tokens, measures, motion, icons, fonts, and every
// mock screen in light and dark mode at the window's two sizes.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, open, check, WEB, CSP } = require('./harness');
const { SCREENS, SIZES, VIEW, settle } = require('./screenshots');

let env;
before(async () => { env = await setup(); });
after(async () => { if (env) await env.close(); });

const TOKENS = {
  '--bg': ['#f5f2f0', '#141110'],
  '--surface': ['#ffffff', '#1d1917'],
  '--fg': ['#1a1512', '#ece7e4'],
  '--muted': ['#6a615b', '#a79e98'],
  '--panel': ['#ece7e4', '#241f1c'],
  '--accent': ['#ad2f14', '#ff8a66'],
  '--accent-soft': ['#fbe6df', '#46251b'],
  '--on-accent': ['#ffffff', '#2a120d'],
  '--ok': ['#17703a', '#6fcf8f'],
  '--err': ['#b42318', '#f2877c'],
  '--chrome': ['#efeae6', '#26211e'],
  '--chrome-line': ['#ddd5cf', '#3a332f'],
  '--side': ['#f7f4f1', '#1a1614'],
};

function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
}

async function withPage(opts, body) {
  const t = await open(env, opts);
  try {
    await body(t.page, t);
  } finally {
    await check(t);
  }
}

describe('colours', () => {
  for (const [scheme, col] of [['light', 0], ['dark', 1]]) {
    test(`every token takes its ${scheme} value`, async () => {
      await withPage({ hook: {}, colorScheme: scheme }, async (page) => {
        const got = await page.evaluate((names) => {
          const cs = getComputedStyle(document.documentElement);
          return names.map((n) => cs.getPropertyValue(n).trim().toLowerCase());
        }, Object.keys(TOKENS));
        assert.deepEqual(got, Object.values(TOKENS).map((v) => v[col]));
        // The tokens reach the elements that use them.
        const used = await page.evaluate(() => {
          const c = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
          return {
            page: c('body', 'backgroundColor'),
            text: c('body', 'color'),
            top: c('.top', 'backgroundColor'),
            side: c('.side', 'backgroundColor'),
            scan: c('#scan', 'backgroundColor'),
            scanText: c('#scan', 'color'),
            err: c('#err', 'color'),
            muted: c('.lede', 'color'),
          };
        });
        const v = (k) => rgb(TOKENS[k][col]);
        assert.deepEqual(used, {
          page: v('--bg'), text: v('--fg'), top: v('--chrome'), side: v('--side'),
          scan: v('--accent'), scanText: v('--on-accent'), err: v('--err'), muted: v('--muted'),
        });
      });
    });
  }
});

describe('measures', () => {
  const cases = [
    [{ width: 1080, height: 780 }, { side: 300, pad: ['52px', '56px', '64px', '56px'], h1: '50px' }],
    [{ width: 901, height: 700 }, { side: 300, pad: ['52px', '56px', '64px', '56px'], h1: '50px' }],
    [{ width: 900, height: 700 }, { side: 260, pad: ['40px', '32px', '56px', '32px'], h1: '42px' }],
    [{ width: 820, height: 620 }, { side: 260, pad: ['40px', '32px', '56px', '32px'], h1: '42px' }],
  ];
  for (const [viewport, want] of cases) {
    test(`at ${viewport.width} px wide`, async () => {
      await withPage({ hook: {}, viewport }, async (page) => {
        const got = await page.evaluate(() => {
          const main = getComputedStyle(document.getElementById('main'));
          return {
            side: Math.round(document.querySelector('.side').getBoundingClientRect().width),
            pad: [main.paddingTop, main.paddingRight, main.paddingBottom, main.paddingLeft],
            h1: getComputedStyle(document.querySelector('#ready h1')).fontSize,
          };
        });
        assert.deepEqual(got, want);
      });
    });
  }

  test('top bar, buttons, type and the views\' width', async () => {
    await withPage({ hook: { describe: { '/a': { name: 'A' } } } }, async (page) => {
      await page.evaluate(() => QM_MOCK.page.add(['/a']));
      const got = await page.evaluate(() => {
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        const box = (sel) => document.querySelector(sel).getBoundingClientRect();
        return {
          top: [box('.top').height, cs('.top').paddingLeft, cs('.mark').fontSize, cs('.mark').fontWeight, cs('.promise').fontSize],
          drag: ['.top', '.mark', '.promise'].map((s) => document.querySelector(s).hasAttribute('data-drag-region')),
          body: [cs('body').fontSize, cs('body').lineHeight, cs('body').fontFamily.split(',')[0], cs('body').userSelect],
          h1: [cs('#ready h1').fontFamily.split(',')[0], cs('#ready h1').lineHeight],
          // Computed borders snap to whole device pixels: read the rule itself.
          btn: [cs('#add').minHeight, Array.from(document.styleSheets[0].cssRules)
            .find((r) => r.selectorText === '.btn').style.border,
          cs('#add').borderTopLeftRadius, cs('#add').fontSize, cs('#add').fontWeight],
          scan: [cs('#scan').minHeight, cs('#scan').fontSize],
          view: cs('#ready').maxWidth,
          row: [box('#sources .src').height >= 44, cs('#sources .src').borderTopLeftRadius, cs('#sources .src-name').fontSize,
            cs('#sources .src-name').textOverflow, cs('#sources .src-sub').fontSize],
          rm: [box('#sources .rm').width, box('#sources .rm').height, cs('#sources .rm').opacity],
          meter: [cs('#meter').height, cs('#meter').maxWidth],
          count: [cs('#s-files').fontSize, cs('#s-files').fontFamily.split(',')[0]],
          offer: cs('.offer').borderTopLeftRadius,
        };
      });
      assert.deepEqual(got, {
        top: [44, '88px', '20px', '800', '13px'],
        drag: [true, true, true],
        body: ['15px', '22.5px', '"Schibsted Grotesk"', 'none'],
        h1: ['"Instrument Serif"', '51px'],
        btn: ['42px', '1.5px solid var(--fg)', '8px', '15px', '600'],
        scan: ['50px', '16px'],
        view: '720px',
        row: [true, '10px', '14px', 'ellipsis', '11.5px'],
        rm: [26, 26, '0'],
        meter: ['6px', '520px'],
        count: ['44px', '"IBM Plex Mono"'],
        offer: '14px',
      });
      // The remove button shows on hover and on keyboard focus.
      await page.hover('#sources .src');
      await page.waitForFunction(() => getComputedStyle(document.querySelector('#sources .rm')).opacity === '1');
    });
  });
});

describe('motion', () => {
  // What moves on the scanning view: the waiting meter and any transition.
  async function motion(page) {
    await page.evaluate(() => QM_MOCK.page.add(['/a']));
    await page.click('#scan');
    await page.waitForFunction(() => !document.getElementById('scanning').hidden);
    return page.evaluate(() => {
      const all = [document.documentElement, ...document.querySelectorAll('*')];
      const moving = all.filter((e) => {
        const cs = getComputedStyle(e);
        const durations = (cs.transitionDuration + ',' + cs.animationDuration).split(',');
        return cs.animationName !== 'none' || durations.some((d) => parseFloat(d) > 0);
      });
      return { animations: document.getAnimations().length, moving: moving.length };
    });
  }

  test('the waiting meter slides when motion is allowed', async () => {
    await withPage({ hook: {} }, async (page) => {
      const m = await motion(page);
      assert.ok(m.animations > 0, 'the waiting meter animates');
      assert.ok(m.moving > 0);
    });
  });

  test('nothing animates with reduced motion', async () => {
    await withPage({ hook: {}, reducedMotion: 'reduce' }, async (page) => {
      assert.deepEqual(await motion(page), { animations: 0, moving: 0 });
      await page.evaluate(() => QM_TEST.scans[0].progress({ phase: 'hashing', done: 1, total: 2, bytes_done: 1, bytes_total: 2 }));
      assert.equal(await page.evaluate(() => document.getAnimations().length), 0);
      assert.equal(await page.$eval('#meter-bar', (b) => b.getBoundingClientRect().width / b.parentElement.getBoundingClientRect().width), 0.5);
    });
  });
});

describe('icons', () => {
  const BRANDS = {
    icloud_drive: '#3693f3', google_takeout: '#ea4335', google_drive: '#1fa463',
    onedrive: '#0a64c8', dropbox: '#0061ff',
  };
  const LINES = ['apple_photos', 'box', 'this_mac', 'drive', 'folder', 'tag', 'plus', 'x'];

  test('line icons and brand marks are drawn as described', async () => {
    await withPage({ hook: {} }, async (page) => {
      const icons = await page.evaluate(() => {
        const out = {};
        for (const [k, markup] of Object.entries(QM_ICONS)) {
          const holder = document.createElement('span');
          holder.innerHTML = markup;
          const svg = holder.firstElementChild;
          const paths = svg.querySelectorAll('path');
          out[k] = {
            root: svg.tagName,
            box: svg.getAttribute('viewBox'),
            hidden: svg.getAttribute('aria-hidden'),
            stroke: [svg.getAttribute('fill'), svg.getAttribute('stroke'), svg.getAttribute('stroke-width'),
              svg.getAttribute('stroke-linecap'), svg.getAttribute('stroke-linejoin')].join(' '),
            shapes: svg.children.length,
            paths: paths.length,
            fill: paths.length ? paths[0].style.fill : '',
          };
        }
        return out;
      });
      assert.deepEqual(Object.keys(icons).sort(), [...Object.keys(BRANDS), ...LINES].sort());
      for (const [k, icon] of Object.entries(icons)) {
        assert.equal(icon.root, 'svg', k);
        assert.equal(icon.box, '0 0 24 24', k);
        assert.equal(icon.hidden, 'true', k);
      }
      for (const k of LINES) {
        assert.equal(icons[k].stroke, 'none currentColor 1.75 round round', k);
      }
      for (const [k, colour] of Object.entries(BRANDS)) {
        assert.equal(icons[k].shapes, 1, k);
        assert.equal(icons[k].paths, 1, k);
        assert.equal(icons[k].fill, rgb(colour), k);
      }
    });
  });
});

describe('document', () => {
  test('no inline script, no inline handler, scripts in order, and the policy header', async () => {
    const html = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i, 'every script has a src');
    assert.doesNotMatch(html, /<script[^>]*>[^<]+<\/script>/i, 'no script has a body');
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, 'no inline event handler');
    for (const file of ['app.js', 'mock.js', 'icons.js']) {
      const code = fs.readFileSync(path.join(WEB, file), 'utf8');
      assert.match(code, /^(\/\/[^\n]*\n)*\(function \(\) \{\n  'use strict';/, `${file} is one strict immediately-invoked function`);
      assert.doesNotMatch(code, /\beval\(|new Function\(/, `${file} has no eval`);
    }
    await withPage({ hook: {} }, async (page) => {
      const res = await page.goto(page.url());
      assert.equal(res.headers()['content-security-policy'], CSP);
      await page.waitForFunction(() => window.QM_MOCK && window.QM_MOCK.page);
      const doc = await page.evaluate(() => ({
        title: document.title,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name=viewport]').content,
        scheme: document.querySelector('meta[name=color-scheme]').content,
        scripts: Array.from(document.scripts).map((s) => s.getAttribute('src')),
      }));
      assert.deepEqual(doc, {
        title: 'Quillmoor', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1',
        scheme: 'light dark', scripts: ['icons.js', 'mock.js', 'app.js'],
      });
    });
  });

  test('the four built-in fonts load', async () => {
    await withPage({ hook: {} }, async (page) => {
      const faces = await page.evaluate(async () => {
        const wanted = ['400 15px "Schibsted Grotesk"', '800 20px "Schibsted Grotesk"', '400 13px "IBM Plex Mono"',
          '500 13px "IBM Plex Mono"', '400 50px "Instrument Serif"'];
        await Promise.all(wanted.map((f) => document.fonts.load(f)));
        return Array.from(document.fonts).filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`).sort();
      });
      assert.deepEqual(faces.map((f) => f.replace(/"/g, '')),
        ['IBM Plex Mono 400', 'IBM Plex Mono 500', 'Instrument Serif 400', 'Schibsted Grotesk 400 800']);
    });
  });
});

// The block of what changed since the last scan: between the findings and
// the whole folders, every part inside the pane, its last line calm or a
// warning, either one readable (WCAG contrast of 4.5 or more).
function since(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const r = (e) => e.getBoundingClientRect();
    const rgbOf = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = (c) => c.slice(0, 3).map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    }).reduce((sum, x, i) => sum + x * [0.2126, 0.7152, 0.0722][i], 0);
    // Against the first ground behind the text.
    const contrast = (e) => {
      let ground = e;
      while (ground.parentElement && rgbOf(getComputedStyle(ground).backgroundColor)[3] === 0) ground = ground.parentElement;
      const [a, b] = [lum(rgbOf(getComputedStyle(e).color)), lum(rgbOf(getComputedStyle(ground).backgroundColor))];
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    };
    const box = $('r-since-box');
    const pane = r($('main'));
    const lost = $('r-since-lost');
    const text = $('r-since-lost-text');
    const ok = getComputedStyle(document.querySelector('#r-meta .ok')).color;
    const warn = getComputedStyle(lost).backgroundColor !== 'rgba(0, 0, 0, 0)' && getComputedStyle(text).color !== ok;
    const calm = getComputedStyle(lost).backgroundColor === 'rgba(0, 0, 0, 0)' && getComputedStyle(text).color === ok;
    return {
      order: !box.hidden && r($('r-found')).bottom <= r(box).top && r(box).bottom <= r($('r-folders-box')).top,
      inside: Array.from(box.querySelectorAll('*')).filter((e) => e.getClientRects().length > 0)
        .every((e) => r(e).left >= pane.left && r(e).right <= pane.right),
      lines: $('r-since-lines').children.length,
      look: contrast(text) < 4.5 ? `contrast ${contrast(text)}` : warn ? 'warn' : calm ? 'ok' : getComputedStyle(text).color,
      button: !!lost.querySelector('button'),
      note: !$('r-since-note').hidden,
    };
  });
}

describe('mock screens', () => {
  for (const screen of SCREENS) {
    test(`#${screen} renders cleanly in light and dark at both window sizes`, async () => {
      for (const colorScheme of ['light', 'dark']) {
        for (const viewport of SIZES) {
          await withPage({ hash: screen, colorScheme, viewport }, async (page) => {
            await settle(page, screen);
            const shown = await page.evaluate(() => ['ready', 'scanning', 'results'].filter((v) => !document.getElementById(v).hidden));
            assert.deepEqual(shown, [VIEW[screen]]);
            // Nothing spills sideways out of the window, nor out of the main pane.
            const wide = await page.evaluate(() => document.documentElement.scrollWidth);
            assert.ok(wide <= viewport.width, `${screen} ${colorScheme} ${viewport.width}: ${wide} px wide`);
            const pane = await page.$eval('#main', (m) => [m.scrollWidth, m.clientWidth]);
            assert.ok(pane[0] <= pane[1], `${screen} ${colorScheme} ${viewport.width}: main pane ${pane}`);
            if (screen === 'blocked') assert.equal(await page.$eval('#ready-fda', (e) => e.hidden), false);
            if (VIEW[screen] === 'results') {
              assert.deepEqual(await since(page), screen === 'results'
                ? { order: true, inside: true, lines: 2, look: 'warn', button: true, note: false }
                : { order: true, inside: true, lines: 1, look: 'ok', button: false, note: true }, `${screen} ${colorScheme} ${viewport.width}`);
              assert.equal(await page.$$eval('#r-pairs .tile', (l) => l.length), 6);
              assert.equal(await page.$eval('#r-fda', (e) => e.hidden), false);
              // Whole folders: every row's sentence and button sit inside the row.
              const rows = await page.$$eval('#r-folders > li', (l) => l.map((li) => {
                const r = li.getBoundingClientRect();
                return Array.from(li.children).every((c) => {
                  const b = c.getBoundingClientRect();
                  return b.left >= r.left - 0.5 && b.right <= r.right + 0.5;
                });
              }));
              assert.deepEqual(rows, [true, true, true, true, true]);
              assert.equal(await page.$eval('#r-folders-more', (e) => e.textContent), 'and 12 more in the report');
            }
          });
        }
      }
    });
  }

  test('the mock plays a whole scan and can be stopped', async () => {
    await withPage({ hash: 'ready' }, async (page) => {
      await settle(page, 'ready');
      await page.click('#scan');
      await page.waitForFunction(() => document.getElementById('s-phase').textContent === 'Listing done' ||
        document.getElementById('s-phase').textContent.startsWith('Comparing'));
      await page.click('#stop');
      await page.waitForFunction(() => !document.getElementById('err').hidden);
      assert.equal(await page.$eval('#err', (e) => e.textContent), 'Scan stopped.');
      await page.click('#scan');
      await page.waitForFunction(() => !document.getElementById('results').hidden, null, { timeout: 15000 });
      assert.match(await page.$eval('#r-head', (e) => e.textContent), /^90,686 files in\./);
    });
  });
});
