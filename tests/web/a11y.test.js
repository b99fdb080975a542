// Accessibility of the page: axe-core on every mock screen and the plans
// dialog, in light and dark at the window's two sizes; then the keyboard:
// the focus order, a visible ring on whatever takes the focus, and the
// dialog keeping the focus until it closes.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setup, open, check, ROOT } = require('./harness');
const { SCREENS, SIZES, settle } = require('./screenshots');

const AXE = fs.readFileSync(path.join(ROOT, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
const SCHEMES = ['light', 'dark'];

let env;
before(async () => { env = await setup(); });
after(async () => { if (env) await env.close(); });

// Every mock screen, and the results with the plans dialog opened from the
// keyboard, as a person would open it.
const PLACES = [...SCREENS.map((screen) => ({ name: screen, hash: screen })), { name: 'plans', hash: 'results', plans: true }];

// Each colour scheme and window size in turn on the one page: the screen's
// script plays once.
async function eachLook(page, body) {
  for (const colorScheme of SCHEMES) {
    for (const viewport of SIZES) {
      await page.emulateMedia({ colorScheme });
      await page.setViewportSize(viewport);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await body(`${colorScheme} ${viewport.width}`);
    }
  }
}

async function withScreen(place, body) {
  const t = await open(env, { hash: place.hash, reducedMotion: 'reduce' });
  try {
    await settle(t.page, place.hash);
    if (place.plans) {
      await t.page.focus('#clean');
      await t.page.keyboard.press('Enter');
      await t.page.waitForFunction(() => document.getElementById('upgrade').open);
    }
    await body(t.page);
  } finally {
    await check(t);
  }
}

describe('axe-core', () => {
  for (const place of PLACES) {
    test(`${place.name}: no serious or critical violation, light and dark, both sizes`, async () => {
      await withScreen(place, async (page) => {
        // Evaluated, not added as a script tag: the page's policy allows its own files only.
        await page.evaluate(AXE);
        await eachLook(page, async (look) => {
          const found = await page.evaluate(async () => {
            const r = await window.axe.run(document, { resultTypes: ['violations'] });
            return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
              .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
          });
          assert.deepEqual(found, [], `${place.name} ${look}`);
        });
      });
    });
  }
});

// Runs in the page. Marks every element that should take the focus, in
// document order (inside the open modal dialog only), with data-kb, and
// notes how each looks without the focus.
function markStops() {
  const modal = document.querySelector('dialog:modal');
  const scope = modal || document;
  const controls = 'a[href], button, input, select, textarea, summary, [tabindex], [role=button], [contenteditable=true]';
  const stops = Array.from(scope.querySelectorAll(controls)).filter((e) => {
    if (e.disabled || e.closest('[hidden], [inert]')) return false;
    // An explicit -1 keeps an element out; a role that asks for the keyboard does not.
    if (e.getAttribute('tabindex') === '-1' && !e.hasAttribute('role')) return false;
    const cs = getComputedStyle(e);
    return e.getClientRects().length > 0 && cs.visibility === 'visible';
  });
  // Each as it looks without the focus; the focus then goes back where it was.
  const had = document.activeElement;
  had.blur();
  const rest = stops.map((e, i) => {
    e.dataset.kb = String(i);
    const cs = getComputedStyle(e);
    return [cs.outlineStyle, cs.outlineWidth, cs.outlineColor, cs.boxShadow, cs.borderTopColor].join(' | ');
  });
  if (had !== document.body) had.focus();
  return { count: stops.length, rest, names: stops.map((e) => e.id || e.getAttribute('aria-label') || e.textContent.trim().slice(0, 30)) };
}

// Runs in the page. What the focused element's ring is: its colour, width,
// how it differs from `rest`, how well it stands out against what is behind
// it, whether anything cuts it, and how opaque the element is.
function focusRing(rest) {
  const e = document.activeElement;
  const at = e && e.dataset ? e.dataset.kb : undefined;
  if (at === undefined) return { at: null, what: e ? e.outerHTML.slice(0, 80) : null };
  const cs = getComputedStyle(e);
  const rgba = (c) => {
    const n = (c.match(/[\d.]+/g) || []).map(Number);
    return [n[0], n[1], n[2], n.length > 3 ? n[3] : 1];
  };
  const lum = (c) => c.slice(0, 3).map((v) => {
    const x = v / 255;
    return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, x, i) => sum + x * [0.2126, 0.7152, 0.0722][i], 0);
  const contrast = (a, b) => {
    const [x, y] = [lum(a), lum(b)];
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  // The first opaque ground from `from` outwards.
  const ground = (from) => {
    for (let g = from; g; g = g.parentElement) {
      const c = rgba(getComputedStyle(g).backgroundColor);
      if (c[3] > 0) return c;
    }
    return rgba(getComputedStyle(document.body).backgroundColor);
  };

  const state = [cs.outlineStyle, cs.outlineWidth, cs.outlineColor, cs.boxShadow, cs.borderTopColor].join(' | ');
  const r = e.getBoundingClientRect();
  let ring = null;
  if (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0) {
    const width = parseFloat(cs.outlineWidth);
    const offset = parseFloat(cs.outlineOffset);
    const out = width + offset;
    // A ring drawn over the element stands against the element's own ground.
    ring = {
      width, color: rgba(cs.outlineColor), behind: ground(offset < 0 ? e : e.parentElement),
      box: { left: r.left - out, top: r.top - out, right: r.right + out, bottom: r.bottom + out },
    };
  } else if (cs.boxShadow !== 'none') {
    const spread = /(-?[\d.]+)px\s+(-?[\d.]+)px\s+(-?[\d.]+)px\s+(-?[\d.]+)px/.exec(cs.boxShadow);
    const inset = /inset/.test(cs.boxShadow);
    let width = spread ? Math.abs(Number(spread[4])) : 0;
    // A border of the ring's colour thickens an inset ring.
    if (inset && cs.borderTopColor === cs.boxShadow.replace(/\)\s.*$/, ')')) width += parseFloat(cs.borderTopWidth);
    const out = inset ? 0 : width;
    ring = {
      width, color: rgba(cs.boxShadow), behind: ground(inset ? e : e.parentElement),
      box: { left: r.left - out, top: r.top - out, right: r.right + out, bottom: r.bottom + out },
    };
  }

  // What cuts the ring: the window, and every ancestor that clips.
  const cut = [];
  const inside = (b, c) => b.left >= c.left - 0.5 && b.top >= c.top - 0.5 && b.right <= c.right + 0.5 && b.bottom <= c.bottom + 0.5;
  if (ring) {
    if (!inside(ring.box, { left: 0, top: 0, right: innerWidth, bottom: innerHeight })) cut.push('window');
    for (let p = e.parentElement; p && p !== document.documentElement; p = p.parentElement) {
      const pcs = getComputedStyle(p);
      if (pcs.overflowX === 'visible' && pcs.overflowY === 'visible') continue;
      const pr = p.getBoundingClientRect();
      const clip = { left: pr.left + p.clientLeft, top: pr.top + p.clientTop };
      clip.right = clip.left + p.clientWidth;
      clip.bottom = clip.top + p.clientHeight;
      if (!inside(ring.box, clip)) cut.push(p.id || p.className || p.tagName);
    }
  }
  let opacity = 1;
  for (let p = e; p; p = p.parentElement) opacity *= Number(getComputedStyle(p).opacity);
  return {
    at: Number(at),
    changed: state !== rest[Number(at)],
    width: ring ? ring.width : 0,
    contrast: ring ? Math.round(contrast(ring.color, ring.behind) * 100) / 100 : 0,
    cut,
    opacity,
  };
}

describe('keyboard', () => {
  // Tab walks every control of each screen in document order, each showing
  // a ring of 2 px or more that stands out 3:1 from what is behind it, whole
  // in the window and in its pane. The dialog opens on its last button, so
  // its first Tab already goes round.
  for (const place of PLACES) {
    test(`${place.name}: Tab reaches every control in order, each with a visible ring, light and dark`, async () => {
      await withScreen(place, async (page) => {
        await eachLook(page, async (look) => {
          const where = `${place.name} ${look}`;
          // Tab starts from the top bar, as after a click on it.
          if (!place.plans) await page.mouse.click(4, 4);
          const stops = await page.evaluate(markStops);
          assert.ok(stops.count > 0, where);
          const rings = [];
          for (let i = 0; i < stops.count; i++) {
            await page.keyboard.press('Tab');
            rings.push(await page.evaluate(focusRing, stops.rest));
          }
          assert.deepEqual(rings.map((r) => r.at), stops.rest.map((_, i) => i), `${where}: the order, of ${stops.names.join(', ')}`);
          rings.forEach((r, i) => {
            const what = `${where}: ${stops.names[i]}`;
            assert.equal(r.changed, true, `${what}: looks the same with the focus`);
            assert.ok(r.width >= 2, `${what}: a ring of ${r.width} px`);
            assert.ok(r.contrast >= 3, `${what}: the ring's contrast is ${r.contrast}`);
            assert.deepEqual(r.cut, [], `${what}: the ring is cut`);
            assert.ok(r.opacity >= 0.99, `${what}: opacity ${r.opacity}`);
          });
          if (place.plans) {
            await page.keyboard.press('Tab');
            assert.equal((await page.evaluate(focusRing, stops.rest)).at, 0, `${where}: Tab after the last goes round`);
            await page.keyboard.press('Shift+Tab');
            assert.equal((await page.evaluate(focusRing, stops.rest)).at, stops.count - 1, `${where}: Shift+Tab before the first goes round`);
          }
        });
      });
    });
  }
});

describe('plans dialog', () => {
  // Opened from the keyboard on "Clean up", it starts on "Not now"; however
  // it closes, the focus goes back to "Clean up".
  const cases = [
    { title: 'Escape closes it', open: 'Enter', keys: ['Escape'], links: [] },
    { title: '"Not now" closes it', open: 'Space', keys: ['Enter'], links: [] },
    { title: 'a plan opens its link and closes it', open: 'Enter', keys: ['Shift+Tab', 'Space'], links: [['family']] },
    { title: 'Escape closes it from any button', open: 'Space', keys: ['Tab', 'Escape'], links: [] },
  ];
  for (const c of cases) {
    test(c.title, async () => {
      await withScreen({ hash: 'results' }, async (page) => {
        const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.textContent.trim());
        await page.focus('#clean');
        await page.keyboard.press(c.open);
        assert.equal(await page.$eval('#upgrade', (d) => d.open && d.matches(':modal')), true);
        assert.equal(await focused(), 'up-close');
        for (const key of c.keys) await page.keyboard.press(key);
        assert.equal(await page.$eval('#upgrade', (d) => d.open), false);
        assert.equal(await focused(), 'clean');
        assert.deepEqual(await page.evaluate(() => QM_MOCK.calls.filter((x) => x[0] === 'openLink').map((x) => x.slice(1))), c.links);
      });
    });
  }
});
