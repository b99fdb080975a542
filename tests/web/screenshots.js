#!/usr/bin/env node
// Screenshots of the page from its mock backend.
//   node tests/web/screenshots.js            the README's pictures (docs/screenshots/)
//   node tests/web/screenshots.js --all DIR  every screen, light and dark, both window sizes
'use strict';

const path = require('node:path');
const fs = require('node:fs');
const { setup, open, check, ROOT } = require('./harness');

const SCREENS = ['ready', 'scanning', 'results', 'results-clean', 'blocked', 'error', 'damaged'];
// The view each screen ends on.
const VIEW = { ready: 'ready', blocked: 'ready', error: 'ready', damaged: 'ready', scanning: 'scanning', results: 'results', 'results-clean': 'results' };
const SIZES = [{ width: 1080, height: 780 }, { width: 820, height: 620 }];

// Waits until the screen's script has played and the fonts are in.
async function settle(page, screen) {
  const view = VIEW[screen];
  await page.waitForFunction((v) => !document.getElementById(v).hidden, view);
  if (screen === 'scanning') {
    await page.waitForFunction(() => !document.getElementById('meter').classList.contains('wait') &&
      document.getElementById('s-phase').textContent.startsWith('Comparing 7,336'));
  } else if (screen === 'error' || screen === 'damaged') {
    await page.waitForFunction(() => !document.getElementById('err').hidden);
  } else if (view !== 'results') {
    await page.waitForFunction(() => document.querySelectorAll('#sources li').length === 4);
  }
  // The damaged settings come with no skipped folders; the other screens show two.
  if (screen !== 'damaged') await page.waitForFunction(() => document.querySelectorAll('#skipped li').length === 2);
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(400);
}

async function shoot(env, screen, scheme, viewport, file) {
  const t = await open(env, { hash: screen, colorScheme: scheme, viewport, reducedMotion: 'reduce' });
  await settle(t.page, screen);
  await t.page.screenshot({ path: file });
  await check(t);
}

async function main() {
  const all = process.argv[2] === '--all';
  const out = all ? path.resolve(process.argv[3] || '/tmp/qm-shots') : path.join(ROOT, 'docs', 'screenshots');
  fs.mkdirSync(out, { recursive: true });
  const env = await setup();
  try {
    if (all) {
      for (const screen of SCREENS) {
        for (const scheme of ['light', 'dark']) {
          for (const v of SIZES) {
            await shoot(env, screen, scheme, v, path.join(out, `${screen}-${scheme}-${v.width}.png`));
          }
        }
      }
    } else {
      for (const scheme of ['light', 'dark']) {
        await shoot(env, 'results', scheme, SIZES[0], path.join(out, `results-${scheme}.png`));
      }
    }
  } finally {
    await env.close();
  }
  console.log(`screenshots in ${out}`);
}

module.exports = { SCREENS, SIZES, VIEW, settle };

if (require.main === module) {
  main().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}
