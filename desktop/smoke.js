// The smoke run's driver: the window adds it after the bridge only when
// QM_SMOKE is set, so the page itself carries none of it. Once the page has
// started it calls window.__QUILLMOOR_SMOKE__ with its hook ({ scanOnly });
// the folder the window names is scanned through the page, and the window gets
// one line of what the page then shows (and, when asked, whether the report
// could be revealed).
(() => {
  'use strict';
  const bridge = window.__QUILLMOOR__;
  if (!bridge) return;

  const $ = (id) => document.getElementById(id);
  const message = (e) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, '');
  const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

  function reportOf(outcome) {
    let r = outcome && outcome.report;
    if (typeof r === 'string') {
      try { r = JSON.parse(r); } catch (e) { r = null; }
    }
    return r && typeof r === 'object' ? r : {};
  }

  // The tiles' pictures load lazily: asked for at once, given five seconds.
  function waitForThumbs() {
    const imgs = Array.from($('r-pairs').querySelectorAll('img'));
    imgs.forEach((img) => { img.loading = 'eager'; });
    const until = Date.now() + 5000;
    const pending = () => imgs.some((img) => img.isConnected && !img.complete);
    const check = () => (!pending() || Date.now() >= until ? Promise.resolve() : sleep(100).then(check));
    return check();
  }

  function summary(outcome) {
    const parts = [$('r-head').textContent];
    for (const li of $('r-found').children) parts.push(li.innerText.replace(/\s+/g, ' ').trim());
    const tiles = $('r-pairs').querySelectorAll('.tile').length;
    const shown = Array.from($('r-pairs').querySelectorAll('img'))
      .filter((img) => img.isConnected && img.complete && img.naturalWidth > 0).length;
    let unreadable = 0;
    (reportOf(outcome).sources || []).forEach((s) => { unreadable += Number(s.unreadable) || 0; });
    let text = parts.join(' | ') + ' | tiles ' + tiles + ', photos shown ' + shown + ' | unreadable ' + unreadable;
    if (unreadable !== 0) text += ', Full Disk Access shown ' + !$('r-fda').hidden;
    return text + ' | report ' + outcome.html;
  }

  function run(page, path, reveal) {
    return page.scanOnly(path).then((outcome) => waitForThumbs().then(() => {
      const text = summary(outcome);
      if (!reveal) return text;
      return Promise.resolve(bridge.invoke('show', { path: outcome.html, reveal: true })).then(
        () => text + ' | reveal ok',
        (err) => text + ' | reveal failed: ' + message(err));
    }));
  }

  function smoke(page) {
    return Promise.resolve(bridge.invoke('smoke_source', {})).then((answer) => {
      if (answer == null) return;
      return run(page, String(answer[0]), !!answer[1]).then(
        (text) => bridge.invoke('smoke_done', { summary: text }),
        (err) => bridge.invoke('smoke_done', { summary: 'ERROR ' + message(err) }));
    }, (err) => {
      console.error('smoke', err);
    });
  }

  Object.defineProperty(window, '__QUILLMOOR_SMOKE__', { value: smoke, enumerable: false });
})();
