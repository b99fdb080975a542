// The window's page: the list of places, the scan and its progress, the results.
// Every file operation goes through the adapter: the window's bridge inside the
// application, the mock backend in a plain browser. Read from the top: text
// helpers, DOM helpers, the adapter and its words, the state, the actions that
// change it, the drawing of each view, then wiring and start.
(function () {
  'use strict';

  var NBSP = '\u00a0';
  var bridge = window.__QUILLMOOR__ || null;
  var ICONS = window.QM_ICONS || {};

  // ---- Text ----

  function fmt(n) {
    return Number(n || 0).toLocaleString('en-US');
  }

  // x (at least 0) with 0 or 1 decimals, rounded as the reports round: the
  // double's exact value, an exact tie to the even digit (toFixed and
  // Math.round take the larger), so 2,500 bytes are 2 KB here as there.
  function fixed(x, decimals) {
    var scale = decimals ? 10 : 1;
    var halves = x * (decimals ? 4 : 2);  // an odd whole number exactly when x lies on a tie
    if (Number.isInteger(halves) && halves % 2 === 1) {
      var down = Math.floor(x * scale);
      return ((down % 2 === 0 ? down : down + 1) / scale).toFixed(decimals);
    }
    return x.toFixed(decimals);
  }

  function size(bytes) {
    var b = Number(bytes) || 0;
    if (b >= 1e11) return fixed(b / 1e9, 0) + NBSP + 'GB';
    if (b >= 1e9) return fixed(b / 1e9, 1) + NBSP + 'GB';
    if (b >= 1e6) return fixed(b / 1e6, 0) + NBSP + 'MB';
    if (b === 0) return '0' + NBSP + 'KB';
    return fixed(Math.max(1, b / 1e3), 0) + NBSP + 'KB';
  }

  // `home`: the home folder as the suggestions name it, when it lives elsewhere.
  function short(path, home) {
    var p = String(path == null ? '' : path);
    // A home folder on the Mac or on Linux.
    var usual = /^\/(?:Users|home)\/[^/]*/.exec(p);
    if (home && (p === home || p.startsWith(home + '/'))) p = '~' + p.slice(home.length);
    else if (usual) p = '~' + p.slice(usual[0].length);
    var parts = p.split('/');
    if (Array.from(p).length > 34 && parts.length > 3) {
      return '\u2026/' + parts.slice(-2).join('/');
    }
    return p;
  }

  function seconds(s) {
    s = Number(s) || 0;
    if (s < 1) return 'under a second';
    if (s < 60) {
      var r = Math.round(s);
      return r + (r === 1 ? ' second' : ' seconds');
    }
    var m = Math.floor(s / 60);
    var rest = Math.round(s - m * 60);
    // 119.7 s is 2 min 0 s, not 1 min 60 s.
    if (rest === 60) { m += 1; rest = 0; }
    return m + ' min ' + rest + ' s';
  }

  function esc(text) {
    return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;')
      .replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  // Where the two files of a sample pair live. With `markup`, names are bold and escaped.
  function where(pair, markup) {
    var name = markup ? function (n) { return '<b>' + esc(n) + '</b>'; } : String;
    if (pair.source_a === pair.source_b) {
      return (Number(pair.copies) > 2 ? 'All in ' : 'Twice in ') + name(pair.source_a);
    }
    return name(pair.source_a) + ' and ' + name(pair.source_b);
  }

  function fileName(path) {
    var parts = String(path).split('/');
    return parts[parts.length - 1] || String(path);
  }

  // Drops what cannot be seen in a name: zero-width and other format
  // characters (bidirectional controls included) and control characters, so
  // that two names that look alike are alike.
  function cleanName(text) {
    return String(text == null ? '' : text).replace(/\p{Cf}/gu, '')
      .replace(/\s+/g, ' ').replace(/\p{Cc}/gu, '').trim();
  }

  function errText(err) {
    var text = err instanceof Error ? err.message : String(err);
    return text.replace(/^Error: /, '');
  }

  // The failures of one batch as one error line: the first few sentences,
  // then how many more there were.
  function batchError(failures) {
    var shown = [];
    failures.forEach(function (f) {
      if (shown.length < 3 && shown.indexOf(f.text) < 0) shown.push(f.text);
    });
    var more = failures.filter(function (f) { return shown.indexOf(f.text) < 0; }).length;
    var text = shown.join(' ');
    if (more > 0) text += ' ' + more + (more === 1 ? ' more place' : ' more places') + ' could not be added.';
    return text;
  }

  // ---- Names inside sentences ----
  // A sentence is a list of parts: plain text, or { name } for a name or a
  // path. A name is shown isolated, so that its writing direction (a Hebrew
  // name, a right-to-left override) cannot reorder the words around it.

  function named(text) { return { name: String(text) }; }

  function listParts(names) {
    var parts = [];
    names.forEach(function (n, i) {
      if (i > 0) parts.push(i === names.length - 1 ? ' and ' : ', ');
      parts.push(named(n));
    });
    return parts;
  }

  function wordChar(c) { return c !== undefined && /[A-Za-z0-9]/.test(c); }

  // Splits a sentence at every whole occurrence of one of `names` (not inside
  // a word), longest first.
  function withNames(text, names) {
    var s = String(text);
    var list = (names || []).map(String).filter(function (n) { return n !== ''; })
      .sort(function (a, b) { return b.length - a.length; });
    if (list.length === 0) return [s];
    var parts = [];
    var plain = '';
    for (var i = 0; i < s.length;) {
      var hit = null;
      if (!wordChar(s[i - 1])) {
        for (var k = 0; k < list.length && !hit; k++) {
          if (s.startsWith(list[k], i) && !wordChar(s[i + list[k].length])) hit = list[k];
        }
      }
      if (hit) {
        if (plain) parts.push(plain);
        plain = '';
        parts.push(named(hit));
        i += hit.length;
      } else {
        plain += s[i];
        i += 1;
      }
    }
    if (plain) parts.push(plain);
    return parts;
  }

  // ---- DOM helpers ----

  function $(id) { return document.getElementById(id); }

  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text != null) node.textContent = text;
    return node;
  }

  function icon(key, cls) {
    var span = el('span', 'ic' + (cls ? ' ' + cls : ''));
    span.innerHTML = ICONS[key] || ICONS.folder || '';
    return span;
  }

  function clear(node) {
    node.textContent = '';
  }

  // Puts a sentence's parts in `node`, each name in its own <bdi>.
  function say(node, parts) {
    clear(node);
    parts.forEach(function (p) {
      node.append(typeof p === 'string' ? p : el('bdi', null, p.name));
    });
  }

  // ---- Backend adapter ----

  function bridgeAdapter(q) {
    return {
      findSources: function () { return q.invoke('find_sources', {}); },
      describe: function (path) { return q.invoke('describe', { path: path }); },
      pickFolders: function () { return q.invoke('pick_folders', {}); },
      startScan: function (sources, onProgress) {
        return Promise.resolve(q.listen('scan-progress', function (event) {
          onProgress(event && event.payload);
        })).then(function (unlisten) {
          function stop() {
            try { if (typeof unlisten === 'function') unlisten(); } catch (e) { /* already gone */ }
          }
          return Promise.resolve(q.invoke('start_scan', { sources: sources })).then(
            function (outcome) { stop(); return outcome; },
            function (err) { stop(); throw err; });
        });
      },
      cancelScan: function () { return q.invoke('cancel_scan', {}); },
      show: function (path, reveal, pair, folder) {
        var args = { path: path, reveal: !!reveal };
        // A sample's or a folder's place in the report: names can look alike on the page.
        if (typeof pair === 'number') args.pair = pair;
        if (typeof folder === 'number') args.folder = folder;
        return q.invoke('show', args);
      },
      openLink: function (link) { return q.invoke('open_link', { link: link }); },
      fileSrc: function (path) { return q.fileSrc(path); },
      onDrop: function (handler) {
        return q.onDragDrop(function (event) { handler((event && event.payload) || {}); });
      },
      skipped: function () { return q.invoke('skipped', {}); },
      setSkipped: function (rules) { return q.invoke('set_skipped', { rules: rules }); },
      platform: q.platform
    };
  }

  var adapter = bridge ? bridgeAdapter(bridge) : window.QM_MOCK;
  if (!adapter) {
    console.error('startup', 'no backend: the window bridge and the mock are both missing');
    return;
  }

  function quietly(promise) {
    Promise.resolve(promise).catch(function () { /* nothing to show */ });
  }

  function reportOf(outcome) {
    var r = outcome && outcome.report;
    if (typeof r === 'string') {
      try { r = JSON.parse(r); } catch (e) { r = null; }
    }
    return r && typeof r === 'object' ? r : {};
  }

  // ---- Words that differ between the Mac and Linux ----

  function itThem(n) { return n === 1 ? 'it' : 'them'; }

  var WORDS = {
    mac: {
      fileManager: 'Finder',
      computer: 'this Mac',
      blocked: 'Needs Full Disk Access',
      settings: 'Open Privacy settings',
      keeps: function (names) {
        return ['macOS keeps '].concat(listParts(names), [' private. To count ' + itThem(names.length) +
          ', turn on Full Disk Access for Quillmoor, then reopen Quillmoor.']);
      },
      keptOut: function (names) {
        return ['macOS kept Quillmoor out of some folders in '].concat(listParts(names),
          ['. Turn on Full Disk Access for Quillmoor, then reopen it and scan again.']);
      }
    },
    // Linux has no privacy switch: what keeps a folder shut is its permissions.
    linux: {
      fileManager: 'Files',
      computer: 'this computer',
      blocked: 'No permission to read',
      settings: null,
      keeps: function (names) {
        var it = itThem(names.length);
        return ['The permissions of '].concat(listParts(names), [' keep Quillmoor out. To count ' + it +
          ', give your user permission to read ' + it + ', then add ' + it + ' again.']);
      },
      keptOut: function (names) {
        return ['The permissions of some folders in '].concat(listParts(names),
          [' kept Quillmoor out. Give your user permission to read them, then scan again.']);
      }
    }
  };

  var words = WORDS[adapter.platform === 'linux' ? 'linux' : 'mac'];

  // ---- State ----
  // The actions below change it, then draw what they changed.

  var state = {
    sources: [],      // the places to scan: { name, kind, path, blocked }
    found: [],        // the places the backend suggests
    home: '',         // the home folder as the suggestions name it
    view: 'ready',    // 'ready', 'scanning' or 'results'
    error: null,      // the error line: { text, names } (names shown isolated), or null
    counts: {},       // files by place index: while scanning, then the outcome's
    walked: {},       // the place indexes whose listing is done
    scanning: false,
    stopping: false,
    phase: [],        // the scan's phase line, as sentence parts
    meter: null,      // the share compared so far, or null while listing
    outcome: null,
    dragging: false,  // something is dragged over the window
    rules: [],        // what every scan skips, as the backend last answered: { rule, kind }
    rulesReady: false, // the rules are known: until then a change could drop stored ones
    rulesTurn: null,  // the last change of the rules sent: changes go one after another
    frame: 0          // the animation frame the list's next drawing waits for
  };

  // ---- Actions: the view, the error line, the list ----

  function setView(name) {
    state.view = name;
    drawView();
  }

  // `names`: names and paths the message may hold, shown isolated. `rules`:
  // the message is about the skipped folders, and their next change clears it.
  function showErr(err, names, rules) {
    state.error = { text: errText(err), names: names, rules: !!rules };
    drawError();
  }

  function hideErr() {
    state.error = null;
    drawError();
  }

  // A changed list forgets the last outcome.
  function resetToReady() {
    state.counts = {};
    state.outcome = null;
    hideErr();
    setView('ready');
    drawSources();
  }

  function nameTaken(name, except) {
    var low = name.toLowerCase();
    return state.sources.some(function (s, i) {
      return i !== except && s.name.toLowerCase() === low;
    });
  }

  // Puts the place in the list without drawing it; false when it is not added.
  function takeSource(info) {
    if (state.scanning || !info) return false;
    var path = String(info.path);
    if (state.sources.some(function (s) { return s.path === path; })) return false;
    // Invisible characters in a folder's name would let two places look alike.
    var base = cleanName(info.name) || path;
    var name = base;
    for (var n = 2; nameTaken(name, -1); n++) name = base + ' ' + n;
    state.sources.push({ name: name, kind: String(info.kind || 'folder'), path: path, blocked: !!info.blocked });
    return true;
  }

  function addSource(info) {
    if (takeSource(info)) resetToReady();
  }

  // Describes each path on its own; each one is added when its answer comes,
  // and the list is drawn once for all the answers that came together. The
  // error line keeps every failure of the batch, also once others are added.
  function addPaths(paths, name) {
    if (state.scanning) return Promise.resolve();
    var added = false;
    var failures = [];
    var shown = false;
    function answered() {
      if (added) {
        state.counts = {};
        state.outcome = null;
      }
      if (!shown) setView('ready');
      shown = true;
      if (failures.length) showErr(batchError(failures), failures.map(function (f) { return f.path; }));
      else hideErr();
    }
    return Promise.all((Array.isArray(paths) ? paths : []).map(function (path) {
      return Promise.resolve().then(function () { return adapter.describe(path); }).then(function (info) {
        if (!info || state.scanning) return;
        if (name) info.name = name;
        if (info.path == null) info.path = path;
        if (!takeSource(info)) return;
        added = true;
        answered();
        drawSoon();
      }, function (err) {
        if (state.scanning) return;
        failures.push({ text: errText(err), path: String(path) });
        answered();
      });
    })).then(function () {
      if (!state.scanning && (added || failures.length)) drawSources();
    });
  }

  function removeSource(index) {
    if (state.scanning || index < 0 || index >= state.sources.length) return;
    state.sources.splice(index, 1);
    resetToReady();
  }

  function renameSource(index, text) {
    var src = state.sources[index];
    var name = cleanName(text);
    if (!src || state.scanning || name === '' || name === src.name) {
      drawSources();
      return;
    }
    if (nameTaken(name, index)) {
      drawSources();
      showErr('Another place is already called ' + name + '. Pick another name.', [name]);
      return;
    }
    src.name = name;
    resetToReady();
  }

  // The suggestions and the home folder they name; a Photos library among
  // them is added at once.
  function takeFound(list) {
    state.found = Array.isArray(list) ? list : [];
    var mine = state.found.filter(function (f) { return f && f.kind === 'this_mac'; })[0];
    var path = mine ? String(mine.path).replace(/\/+$/, '') : '';
    if (path) state.home = path;
    var photos = state.found.filter(function (f) { return f && f.kind === 'apple_photos'; })[0];
    if (!photos) return;
    return Promise.resolve(adapter.describe(photos.path)).then(function (info) {
      if (!info) return;
      info.name = photos.name;
      if (info.path == null) info.path = photos.path;
      addSource(info);
    });
  }

  function onDrop(payload) {
    var p = payload || {};
    if (p.type === 'enter' || p.type === 'over') {
      state.dragging = !state.scanning;
    } else if (p.type === 'leave' || p.type === 'drop') {
      state.dragging = false;
    } else {
      return;
    }
    drawDrop();
    if (p.type === 'drop') addPaths(Array.isArray(p.paths) ? p.paths : []);
  }

  // ---- Actions: the skipped folders ----
  // The backend keeps the rules; the page sends the whole new list and shows
  // what it answers, which may differ from what was sent.

  function rulesOf(answer) {
    var list = answer && Array.isArray(answer.rules) ? answer.rules : [];
    return list.filter(function (r) {
      return r && typeof r.rule === 'string' && r.rule !== '' && (r.kind === 'folder' || r.kind === 'name');
    }).map(function (r) { return { rule: r.rule, kind: r.kind }; });
  }

  // Resolves with the sentence to show once the page has started, or null.
  function loadRules() {
    return Promise.resolve().then(function () { return adapter.skipped(); }).then(function (answer) {
      state.rules = rulesOf(answer);
      state.rulesReady = true;
      drawRules();
      var problem = answer && answer.problem;
      return typeof problem === 'string' && problem !== '' ? problem : null;
    }, function (err) {
      // The rules stay unknown, and so cannot be changed.
      return errText(err);
    });
  }

  function sameRule(a, b) {
    if (a.kind !== b.kind) return false;
    // Names match in any letter case.
    return a.kind === 'name' ? a.rule.toLowerCase() === b.rule.toLowerCase() : a.rule === b.rule;
  }

  function hasRule(rules, rule) {
    return rules.some(function (r) { return sameRule(r, rule); });
  }

  function rulesEditable() {
    return state.rulesReady && !state.scanning;
  }

  // `change` makes the new list from the last answered one, or gives null when
  // nothing changes. Changes wait for the answer to the one before, so that
  // each is made from a list the backend holds. Resolves with 'sent', 'same'
  // (nothing to change) or 'failed'.
  function changeRules(change, focusAt) {
    var turn = Promise.resolve(state.rulesTurn).then(function () {
      var next = change(state.rules.slice());
      if (!next) return 'same';
      return Promise.resolve().then(function () { return adapter.setSkipped(next); }).then(function (answer) {
        state.rules = rulesOf(answer);
        if (state.error && state.error.rules) hideErr();
        drawRules(focusAt);
        return 'sent';
      }, function (err) {
        showErr(err, next.map(function (r) { return r.rule; }), true);
        drawRules(focusAt);
        return 'failed';
      });
    });
    state.rulesTurn = turn;
    return turn;
  }

  function skipFolders(paths) {
    return changeRules(function (rules) {
      var added = rules.slice();
      paths.forEach(function (p) {
        var rule = { rule: String(p), kind: 'folder' };
        if (rule.rule !== '' && !hasRule(added, rule)) added.push(rule);
      });
      return added.length > rules.length ? added : null;
    });
  }

  function skipName(text) {
    var rule = { rule: String(text).trim(), kind: 'name' };
    if (rule.rule === '' || !rulesEditable()) return Promise.resolve('off');
    return changeRules(function (rules) {
      return hasRule(rules, rule) ? null : rules.concat([rule]);
    });
  }

  // `focusAt`: the row whose remove button had the focus, which goes to the
  // row that takes its place.
  function unskip(rule, focusAt) {
    if (!rulesEditable()) return;
    changeRules(function (rules) {
      var left = rules.filter(function (r) { return !(r.kind === rule.kind && r.rule === rule.rule); });
      return left.length < rules.length ? left : null;
    }, focusAt);
  }

  // ---- Actions: the scan ----

  function walkPhase() {
    var left = state.sources.filter(function (s, i) { return !state.walked[i]; });
    if (left.length === 0) return ['Listing done'];
    return ['Listing files in ', named(left[0].name)]
      .concat(left.length > 1 ? [' and ' + (left.length - 1) + ' more'] : []);
  }

  function onProgress(p) {
    // Once stopped, what is still on its way would only hide "Stopping".
    if (!state.scanning || state.stopping || !p) return;
    switch (p.phase) {
      case 'found':
      case 'walked':
        state.counts[p.source] = Number(p.files) || 0;
        if (p.phase === 'walked') state.walked[p.source] = true;
        state.phase = walkPhase();
        drawProgress();
        drawCount(p.source);
        break;
      case 'hashing': {
        var total = Number(p.total) || 0;
        var bytesTotal = Number(p.bytes_total) || 0;
        state.meter = bytesTotal ? (Number(p.bytes_done) || 0) / bytesTotal :
          total ? (Number(p.done) || 0) / total : 1;
        state.phase = [total ? 'Comparing ' + fmt(p.done) + ' of ' + fmt(total) + ' files that could be copies' :
          'Comparing files'];
        drawProgress();
        break;
      }
      case 'matching':
        state.meter = 1;
        state.phase = ['Matching copies'];
        drawProgress();
        break;
      default:
        break;
    }
  }

  // Resolves with the outcome, or rejects with the failure; the page shows either.
  function runScan() {
    if (state.sources.length === 0 || state.scanning) {
      return Promise.reject(state.scanning ? 'A scan is already running.' : 'Add at least one source.');
    }
    state.scanning = true;
    state.stopping = false;
    state.counts = {};
    state.walked = {};
    state.phase = walkPhase();
    state.meter = null;
    hideErr();
    drawScanning();
    setView('scanning');
    drawSources();

    var list = state.sources.map(function (s) { return { name: s.name, path: s.path }; });
    var run;
    try {
      run = Promise.resolve(adapter.startScan(list, onProgress));
    } catch (e) {
      run = Promise.reject(e);
    }
    return run.then(function (outcome) {
      if (!outcome || typeof outcome !== 'object') throw new Error('The scan gave no result.');
      showResults(outcome);
      return outcome;
    }).catch(function (err) {
      scanFailed(err);
      throw err;
    }).finally(function () {
      state.scanning = false;
      state.stopping = false;
      drawSources();
    });
  }

  function showResults(outcome) {
    var report = reportOf(outcome);
    state.outcome = outcome;
    state.counts = {};
    (Array.isArray(report.sources) ? report.sources : []).forEach(function (s, i) {
      state.counts[i] = Number(s.files) || 0;
    });
    drawResults();
    setView('results');
  }

  // Counts of a scan that did not finish are no result.
  function scanFailed(err) {
    state.counts = {};
    setView('ready');
    showErr(err, state.sources.map(function (s) { return s.name; })
      .concat(state.sources.map(function (s) { return s.path; })));
  }

  function startScan() {
    if (state.sources.length === 0 || state.scanning) return;
    runScan().catch(function () { /* shown in the error line */ });
  }

  function stopScan() {
    if (!state.scanning || state.stopping) return;
    state.stopping = true;
    state.phase = ['Stopping'];
    drawProgress();
    Promise.resolve(adapter.cancelScan()).catch(function () { /* the scan's own answer tells */ });
  }

  // For the window's smoke run: the list becomes the place at `path` alone,
  // which is scanned. Resolves with the outcome, rejects with the failure.
  function scanOnly(path) {
    state.sources = [];
    resetToReady();
    return Promise.resolve(adapter.describe(path)).then(function (info) {
      if (info && info.path == null) info.path = path;
      addSource(info);
      return runScan();
    });
  }

  // ---- Drawing: the words, the view, the error line, the drop overlay ----

  function drawWords() {
    $('found-h').textContent = 'Found on ' + words.computer;
    $('stays').textContent = 'The report stays on ' + words.computer + '.';
    $('reveal').textContent = 'Show in ' + words.fileManager;
    ['ready-fda-open', 'fda'].forEach(function (id) {
      $(id).hidden = !words.settings;
      if (words.settings) $(id).textContent = words.settings;
    });
  }

  var VIEWS = ['ready', 'scanning', 'results'];
  // Where the error line sits in each view: the skipped folders can be
  // changed, and fail to, beside any of them.
  var ERR_AFTER = { ready: 'scan', scanning: 's-phase', results: 'r-meta' };

  // A view is shown from its top.
  function drawView() {
    VIEWS.forEach(function (v) { $(v).hidden = v !== state.view; });
    placeError();
    var main = $('main');
    main.scrollTop = 0;
    requestAnimationFrame(function () { main.scrollTop = 0; });
  }

  function placeError() {
    var line = $('err');
    var anchor = $(ERR_AFTER[state.view]);
    if (anchor && line.previousElementSibling !== anchor) anchor.after(line);
  }

  function drawError() {
    var line = $('err');
    placeError();
    if (state.error) {
      say(line, withNames(state.error.text, state.error.names));
      line.hidden = false;
      // Out of sight when the results were scrolled.
      if (state.view !== 'ready' && typeof line.scrollIntoView === 'function') line.scrollIntoView({ block: 'nearest' });
    } else {
      line.hidden = true;
      line.textContent = '';
    }
  }

  function drawDrop() {
    $('drop').hidden = !state.dragging;
  }

  // ---- Drawing: the places and the ready view ----

  // Many answers arriving at once are drawn together, once per frame at most.
  function drawSoon() {
    if (!state.frame) state.frame = requestAnimationFrame(function () { state.frame = 0; drawSources(); });
  }

  function drawSources() {
    if (state.frame) {
      cancelAnimationFrame(state.frame);
      state.frame = 0;
    }
    document.body.classList.toggle('scanning', state.scanning);
    // While scanning the sidebar holds nothing to focus: it takes the focus
    // itself, so that the keyboard can still scroll it.
    if (state.scanning) $('side').tabIndex = 0;
    else $('side').removeAttribute('tabindex');
    var list = $('sources');
    clear(list);
    state.sources.forEach(function (s, i) { list.append(sourceRow(s, i)); });
    $('empty').hidden = state.sources.length > 0;
    $('add').disabled = state.scanning;
    drawRulesLock();
    drawReady();
    drawBlocked();
    drawFound();
  }

  function drawReady() {
    var n = state.sources.length;
    var scan = $('scan');
    scan.disabled = n === 0 || state.scanning;
    scan.textContent = n >= 2 ? 'Scan ' + n + ' places for free' : 'Scan for free';
  }

  function drawBlocked() {
    var blocked = state.sources.filter(function (s) { return s.blocked; })
      .map(function (s) { return s.name; });
    $('ready-fda').hidden = blocked.length === 0;
    say($('ready-fda-text'), blocked.length === 0 ? [] : words.keeps(blocked));
  }

  // The suggestions not in the list yet.
  function drawFound() {
    var found = $('found');
    clear(found);
    var added = {};
    state.sources.forEach(function (s) { added[s.path] = true; });
    var left = state.found.filter(function (f) { return !Object.prototype.hasOwnProperty.call(added, f.path); });
    left.forEach(function (f) { found.append(suggestionRow(f)); });
    $('found-h').hidden = left.length === 0;
  }

  function countText(index) {
    return index in state.counts ? fmt(state.counts[index]) : '';
  }

  function sourceRow(src, index) {
    var li = el('li', 'src' + (state.scanning ? ' live' : '') + (src.blocked ? ' blocked' : ''));
    li.title = src.path;
    var txt = el('div', 'src-txt');
    var sub;
    if (src.blocked) sub = el('span', 'src-sub', words.blocked);
    else if (src.kind === 'this_mac') sub = el('span', 'src-sub', 'Home folder');
    else sub = el('span', 'src-sub mono', short(src.path, state.home));
    // A space between the parts, unseen in the column, keeps their words
    // apart where the row is read out.
    txt.append(sourceName(src, index), ' ', sub);

    var rm = el('button', 'rm');
    rm.type = 'button';
    rm.setAttribute('aria-label', 'Remove ' + src.name);
    rm.append(icon('x'));
    rm.addEventListener('click', function () { removeSource(index); });

    li.append(icon(src.kind), txt, el('span', 'src-count', countText(index)), rm);
    return li;
  }

  // ---- Drawing: the skipped folders ----

  function drawRules(focusAt) {
    var list = $('skipped');
    clear(list);
    state.rules.forEach(function (r, i) { list.append(ruleRow(r, i)); });
    $('skip-empty').hidden = state.rules.length > 0;
    drawRulesLock();
    if (typeof focusAt === 'number') {
      var buttons = list.querySelectorAll('.rm');
      var next = buttons[Math.min(focusAt, buttons.length - 1)];
      (next && !next.disabled ? next : $('skip-add')).focus();
    }
  }

  // Nothing changes while a scan runs: it started with the rules it has.
  function drawRulesLock() {
    var off = !rulesEditable();
    $('skip-add').disabled = off;
    $('skip-name').disabled = off;
    $('skipped').querySelectorAll('.rm').forEach(function (b) { b.disabled = off; });
  }

  // A folder reads as a place does; a name as the pattern, with a word that
  // says it is one.
  function ruleRow(rule, index) {
    var folder = rule.kind === 'folder';
    var li = el('li', 'src skip-row');
    li.title = rule.rule;
    var txt = el('div', 'src-txt');
    if (folder) {
      txt.append(el('span', 'src-name', cleanName(fileName(rule.rule.replace(/\/+$/, ''))) || rule.rule), ' ',
        el('span', 'src-sub mono', short(rule.rule, state.home)));
    } else {
      txt.append(el('span', 'src-name mono', rule.rule), ' ', el('span', 'src-sub', 'Files and folders named like this'));
    }
    var rm = el('button', 'rm');
    rm.type = 'button';
    rm.setAttribute('aria-label', 'Stop skipping ' + rule.rule);
    rm.append(icon('x'));
    rm.addEventListener('click', function () {
      unskip(rule, document.activeElement === rm ? index : undefined);
    });
    li.append(icon(folder ? 'folder' : 'tag'), txt, rm);
    return li;
  }

  // A place's name; renamed in place with a double-click, Enter, Space or F2 unless scanning.
  function sourceName(src, index) {
    var name = el('span', 'src-name', src.name);
    if (state.scanning) return name;
    name.tabIndex = 0;
    name.setAttribute('role', 'button');
    name.setAttribute('aria-label', 'Rename ' + src.name);
    name.title = 'Double-click to rename';
    name.addEventListener('dblclick', function () { editName(index, name); });
    name.addEventListener('keydown', function (e) {
      // Space too, as on any button; it would scroll the sidebar otherwise.
      if (e.key === 'Enter' || e.key === ' ' || e.key === 'F2') {
        e.preventDefault();
        editName(index, name);
      }
    });
    return name;
  }

  function suggestionRow(f) {
    var li = el('li');
    var btn = el('button', 'sug');
    btn.type = 'button';
    btn.title = f.path;
    btn.disabled = state.scanning;
    // Every word shown on the button is in its name, so that speaking what
    // is seen finds it.
    btn.setAttribute('aria-label', 'Add ' + f.name + (f.note ? ', ' + f.note : ''));
    var txt = el('span', 'src-txt');
    txt.append(el('span', 'src-name', f.name), ' ', el('span', 'src-sub', f.note || ''));
    btn.append(icon(f.kind), txt, icon('plus', 'sug-plus'));
    btn.addEventListener('click', function () { addPaths([f.path], f.name); });
    li.append(btn);
    return li;
  }

  // The running count of one row, changed in place: redrawing the whole list
  // for every record would cost as much as the list is long.
  function drawCount(index) {
    var row = $('sources').children[index];
    var count = row && row.querySelector('.src-count');
    if (count) count.textContent = countText(index);
    else drawSoon();
  }

  function focusName(index) {
    var row = $('sources').children[index];
    var name = row && row.querySelector('.src-name');
    if (name) name.focus();
  }

  function editName(index, nameEl) {
    if (state.scanning) return;
    var old = state.sources[index] && state.sources[index].name;
    if (old == null) return;
    var input = el('input', 'src-edit');
    input.type = 'text';
    input.maxLength = 40;
    input.spellcheck = false;
    input.autocomplete = 'off';
    input.setAttribute('aria-label', 'New name for ' + old);
    input.value = old;
    var ended = false;
    function end(keep, refocus) {
      if (ended) return;
      ended = true;
      if (keep) renameSource(index, input.value);
      else drawSources();
      if (refocus) focusName(index);
    }
    input.addEventListener('keydown', function (e) {
      e.stopPropagation();
      if (e.key === 'Enter') { e.preventDefault(); end(true, true); }
      else if (e.key === 'Escape') { e.preventDefault(); end(false, true); }
    });
    input.addEventListener('blur', function () { end(true, false); });
    input.addEventListener('dblclick', function (e) { e.stopPropagation(); });
    nameEl.replaceWith(input);
    input.focus();
    input.select();
  }

  // ---- Drawing: the scanning view ----

  function drawScanning() {
    var n = state.sources.length;
    say($('s-title'), n >= 2 ? ['Reading ' + n + ' places'] : ['Reading ', named(state.sources[0].name)]);
    drawProgress();
  }

  function drawProgress() {
    var sum = 0;
    Object.keys(state.counts).forEach(function (k) { sum += state.counts[k]; });
    $('s-files').textContent = fmt(sum);
    say($('s-phase'), state.phase);
    $('stop').disabled = state.stopping;
    drawMeter();
  }

  function drawMeter() {
    var meter = $('meter');
    if (state.meter == null) {
      meter.classList.add('wait');
      meter.removeAttribute('aria-valuenow');
      $('meter-bar').style.width = '';
      return;
    }
    var f = Number(state.meter);
    if (!(f > 0)) f = 0;
    if (f > 1) f = 1;
    var pct = Math.round(f * 100);
    meter.classList.remove('wait');
    meter.setAttribute('aria-valuenow', String(pct));
    $('meter-bar').style.width = pct + '%';
  }

  // ---- Drawing: the results ----

  function drawResults() {
    var outcome = state.outcome;
    var report = reportOf(outcome);
    var sources = Array.isArray(report.sources) ? report.sources : [];
    var names = sources.map(function (s) { return String(s.name); });

    $('r-head').textContent = outcome.headline || '';
    var kinds = $('r-kinds');
    kinds.textContent = outcome.kinds || '';
    kinds.hidden = !outcome.kinds;
    drawMeta(outcome, report, sources.length);
    fill($('r-found'), outcome.findings || [], function (f) { return finding(f, names); });
    drawSince(outcome.since);

    var shut = sources.filter(function (s) { return Number(s.unreadable) > 0; })
      .map(function (s) { return s.name; });
    $('r-fda').hidden = shut.length === 0;
    say($('r-fda-text'), shut.length === 0 ? [] : words.keptOut(shut));

    drawFolders(outcome.folders, outcome.folders_more);
    drawPairs(Array.isArray(report.sample_pairs) ? report.sample_pairs : []);
    var tips = Array.isArray(report.suggestions) ? report.suggestions : [];
    fill($('r-next'), tips, function (t) { return sentenceItem(t, names); });
    $('r-next-box').hidden = tips.length === 0;
    fill($('r-notes'), Array.isArray(report.notes) ? report.notes : [], function (t) { return sentenceItem(t, names); });
  }

  function fill(list, items, item) {
    clear(list);
    items.forEach(function (x) { list.append(item(x)); });
  }

  function drawMeta(outcome, report, places) {
    var meta = $('r-meta');
    clear(meta);
    meta.append(places + (places === 1 ? ' place, ' : ' places, ') +
      seconds(outcome.seconds) + '. Nothing was changed. ');
    if (report.accounted === true) meta.append(el('strong', 'ok', 'Every file has one outcome.'));
  }

  // A finding, its leading count in bold. `names`: the places' names,
  // isolated wherever the sentence holds one.
  function finding(sentence, names) {
    var text = String(sentence);
    var li = el('li');
    var space = text.indexOf(' ');
    var head = space < 0 ? text : text.slice(0, space);
    var rest = el('span');
    if (/^[0-9,]+$/.test(head)) {
      say(rest, withNames(space < 0 ? '' : text.slice(space + 1), names));
      li.append(el('b', 'n', head), ' ', rest);
    } else {
      say(rest, withNames(text, names));
      li.append(rest);
    }
    return li;
  }

  function sentenceItem(text, names) {
    var li = el('li');
    say(li, withNames(text, names));
    return li;
  }

  // What changed since the last scan of the same places. A first scan, and
  // outcomes from before this was compared, have nothing to say.
  function drawSince(since) {
    var s = since && typeof since === 'object' ? since : {};
    var names = Array.isArray(s.names) ? s.names : [];
    var said = function (t) { return typeof t === 'string' && t !== ''; };
    var lines = (Array.isArray(s.lines) ? s.lines : []).filter(said);
    fill($('r-since-lines'), lines, function (t) { return sentenceItem(t, names); });

    var lost = $('r-since-lost');
    var text = $('r-since-lost-text');
    clear(lost);
    lost.append(text);
    say(text, said(s.lost) ? withNames(s.lost, names) : []);
    lost.hidden = !said(s.lost);
    var warn = s.lost_any === true;
    lost.className = warn ? 'since-lost callout warn' : 'since-lost';
    text.className = warn ? '' : 'ok';
    if (warn && said(s.path) && Number.isInteger(s.at) && s.at >= 0) lost.append(lostButton(s.path, s.at));

    var note = $('r-since-note');
    say(note, said(s.note) ? withNames(s.note, names) : []);
    note.hidden = !said(s.note);
    $('r-since-box').hidden = lines.length === 0 && lost.hidden;
  }

  // Reveals the folder of a file that lost its last copy; `at` names it by
  // its place in the report, as paths can look alike on the page.
  function lostButton(path, at) {
    var btn = el('button', 'btn small', 'Show');
    btn.id = 'r-since-show';
    btn.type = 'button';
    btn.title = 'Show in ' + words.fileManager + ': ' + path;
    btn.setAttribute('aria-label', btn.title);
    btn.addEventListener('click', function () { quietly(adapter.show(path, true, null, at)); });
    return btn;
  }

  // Whole folders, largest first. Outcomes from before these were counted
  // have none, and the block stays hidden.
  function drawFolders(folders, more) {
    var rows = (Array.isArray(folders) ? folders : []).filter(function (f) {
      return f && typeof f.text === 'string' && f.text !== '';
    });
    var extra = Math.max(0, Number(more) || 0) + Math.max(0, rows.length - 5);
    rows = rows.slice(0, 5);
    fill($('r-folders'), rows, folderRow);
    $('r-folders-more').textContent = extra > 0 ? 'and ' + fmt(extra) + ' more in the report' : '';
    $('r-folders-more').hidden = extra === 0;
    $('r-folders-box').hidden = rows.length === 0;
  }

  function folderRow(f) {
    var li = el('li');
    var text = el('span', 'folder-text');
    say(text, withNames(f.text, Array.isArray(f.names) ? f.names : []));
    li.append(text);
    if (typeof f.path === 'string' && f.path !== '') {
      var btn = el('button', 'btn small', 'Show');
      btn.type = 'button';
      btn.title = 'Show in ' + words.fileManager + ': ' + f.path;
      btn.setAttribute('aria-label', btn.title);
      btn.addEventListener('click', function () {
        quietly(adapter.show(f.path, true, null, typeof f.at === 'number' ? f.at : null));
      });
      li.append(btn);
    }
    return li;
  }

  function drawPairs(pairs) {
    var list = $('r-pairs');
    clear(list);
    if (pairs.length === 0) {
      $('r-pairs-box').hidden = true;
      return;
    }
    $('r-pairs-box').hidden = false;
    var photos = pairs.filter(function (p) { return p.kind === 'photo'; });
    if (photos.length > 0) {
      list.className = 'tiles';
      photos.slice(0, 6).forEach(function (p) { list.append(photoTile(p, pairs.indexOf(p))); });
    } else {
      list.className = 'pairs';
      pairs.slice(0, 5).forEach(function (p) { list.append(textPair(p)); });
    }
  }

  function photoTile(pair, at) {
    var li = el('li');
    var btn = el('button', 'tile');
    btn.type = 'button';
    btn.title = 'Show in ' + words.fileManager + ': ' + pair.path_a;
    btn.addEventListener('click', function () {
      Promise.resolve(adapter.show(pair.path_a, true, at)).catch(function () {});
    });

    var sq = el('span', 'tile-sq');
    sq.append(el('span', 'tile-name', fileName(pair.path_a)));
    var src = '';
    try { src = adapter.fileSrc(pair.path_a) || ''; } catch (e) { src = ''; }
    if (src) sq.append(thumbnail(src));
    // Spaces between the parts keep their words apart in the button's name.
    sq.append(' ', el('span', 'tile-badge', fmt(pair.copies) + ' copies'));

    var cap = el('span', 'tile-cap');
    cap.innerHTML = where(pair, true);
    btn.append(sq, ' ', cap, ' ', el('span', 'tile-size', size(pair.size)));
    li.append(btn);
    return li;
  }

  // A picture that cannot be shown leaves the tile's plain square.
  function thumbnail(src) {
    var img = el('img', 'tile-img');
    img.alt = '';
    img.decoding = 'async';
    img.loading = 'lazy';
    img.addEventListener('error', function () { img.remove(); });
    img.src = src;
    return img;
  }

  function textPair(pair) {
    var li = el('li');
    var rest = el('span', 'pair-rest');
    say(rest, withNames(where(pair, false) + ', ' + size(pair.size), [pair.source_a, pair.source_b]));
    li.append(el('bdi', 'pair-path', short(pair.path_a, state.home)), ' ', rest);
    return li;
  }

  // ---- Drawing: the plans dialog ----

  function planTitle() {
    var dup = state.outcome ? reportOf(state.outcome).duplicates || {} : {};
    var n = Number(dup.extra_copies) || 0;
    if (n === 0) return 'Merge it all into one library.';
    var g = Math.round(Number(dup.extra_gb) || 0);
    return 'Clean up ' + fmt(n) + (n === 1 ? ' copy' : ' copies') + (g >= 1 ? ' and ' + g + ' GB.' : '.');
  }

  var plansOpener = null;  // what had the focus when the dialog opened

  function openPlans() {
    var dialog = $('upgrade');
    $('up-title').textContent = planTitle();
    if (dialog.open) return;
    plansOpener = document.activeElement;
    if (typeof dialog.showModal === 'function') dialog.showModal();
    else dialog.setAttribute('open', '');
    // The quiet way out first: one Enter must not start a purchase.
    $('up-close').focus();
  }

  function closePlans() {
    var dialog = $('upgrade');
    if (typeof dialog.close === 'function') dialog.close();
    else dialog.removeAttribute('open');
  }

  // However the dialog closed (Escape too), the focus goes back where it was.
  function plansClosed() {
    var back = plansOpener;
    plansOpener = null;
    if (back && back !== document.body && back.isConnected && typeof back.focus === 'function') back.focus();
  }

  // Tab and Shift+Tab go round the dialog's buttons: past the last one the
  // focus would leave the page.
  function plansTab(e) {
    if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
    var stops = Array.prototype.filter.call($('upgrade').querySelectorAll('button'), function (b) {
      return !b.disabled && b.getClientRects().length > 0;
    });
    if (stops.length === 0) return;
    var first = stops[0];
    var last = stops[stops.length - 1];
    var at = stops.indexOf(document.activeElement);
    if (e.shiftKey && at <= 0) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at < 0 || at === stops.length - 1)) {
      e.preventDefault();
      first.focus();
    }
  }

  // ---- Wiring and start ----

  function wire() {
    document.querySelectorAll('[data-icon]').forEach(function (node) {
      node.innerHTML = ICONS[node.getAttribute('data-icon')] || '';
    });
    $('add').addEventListener('click', function () {
      if (state.scanning) return;
      Promise.resolve(adapter.pickFolders()).then(function (paths) {
        if (Array.isArray(paths) && paths.length) return addPaths(paths);
      }).catch(function (err) {
        if (!state.scanning) showErr(err);
      });
    });
    $('skip-add').addEventListener('click', function () {
      if (!rulesEditable()) return;
      Promise.resolve(adapter.pickFolders()).then(function (paths) {
        if (Array.isArray(paths) && paths.length && rulesEditable()) return skipFolders(paths);
      }).catch(function (err) {
        if (!state.scanning) showErr(err, [], true);
      });
    });
    var field = $('skip-name');
    field.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter' || e.isComposing) return;
      e.preventDefault();
      var typed = field.value;
      skipName(typed).then(function (done) {
        // A failed name stays, to be put right.
        if ((done === 'sent' || done === 'same') && field.value === typed) field.value = '';
      });
    });
    $('scan').addEventListener('click', startScan);
    $('again').addEventListener('click', startScan);
    $('stop').addEventListener('click', stopScan);
    $('ready-fda-open').addEventListener('click', function () { quietly(adapter.openLink('full-disk-access')); });
    $('fda').addEventListener('click', function () { quietly(adapter.openLink('full-disk-access')); });
    $('open-report').addEventListener('click', function () {
      if (state.outcome) quietly(adapter.show(state.outcome.html, false));
    });
    $('reveal').addEventListener('click', function () {
      if (state.outcome) quietly(adapter.show(state.outcome.html, true));
    });
    $('clean').addEventListener('click', openPlans);
    $('up-close').addEventListener('click', closePlans);
    $('upgrade').addEventListener('close', plansClosed);
    $('upgrade').addEventListener('keydown', plansTab);
    document.querySelectorAll('#upgrade [data-plan]').forEach(function (btn) {
      btn.addEventListener('click', function () {
        quietly(adapter.openLink(btn.getAttribute('data-plan')));
        closePlans();
      });
    });
    try {
      quietly(adapter.onDrop(onDrop));
    } catch (e) {
      console.error('startup', e);
    }
  }

  // Once started, the page is handed to whoever drives it from outside: the
  // mock (and through it the tests) in a plain browser, and in the window the
  // smoke script, which the window adds for a smoke run only (desktop/smoke.js).
  function handOver() {
    if (typeof adapter.ready === 'function') {
      adapter.ready({
        add: addPaths,
        rename: renameSource,
        scan: startScan,
        found: state.found,
        // The text helpers, for the mock's tests.
        text: { fmt: fmt, size: size, short: short, seconds: seconds, listParts: listParts,
          finding: finding, where: where, cleanName: cleanName, withNames: withNames }
      });
    }
    var smoke = window.__QUILLMOOR_SMOKE__;
    if (bridge && typeof smoke === 'function') return smoke({ scanOnly: scanOnly });
  }

  function start() {
    drawWords();
    wire();
    // The window says so when it had to open the page again.
    if (bridge) quietly(bridge.listen('window-notice', function (event) { showErr(event && event.payload); }));
    drawSources();
    drawRules();
    var rules = loadRules();
    var places = Promise.resolve().then(function () {
      return adapter.findSources();
    }).then(takeFound).catch(function (err) {
      console.error('startup', err);
    });
    places.then(function () {
      drawSources();
      // The home folder is known now, for the folders' short paths.
      drawRules();
      return handOver();
    }).catch(function (err) {
      console.error('startup', err);
    });
    // After the places of start-up, whose adding clears the error line.
    Promise.all([rules, places]).then(function (r) {
      if (r[0]) showErr(r[0], [], true);
    });
  }

  start();
})();
