// The window's page: the list of places, the scan and its progress, the results.
// Every file operation goes through the adapter: the window's bridge inside the
// application, the mock backend in a plain browser.
(function () {
  'use strict';

  var NBSP = '\u00a0';
  var bridge = window.__QUILLMOOR__ || null;
  var ICONS = window.QM_ICONS || {};

  // ---- Text formatting ----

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

  // The home folder as the suggestions name it, when it lives elsewhere.
  var homeDir = '';

  function short(path) {
    var p = String(path == null ? '' : path);
    // A home folder on the Mac or on Linux.
    var home = /^\/(?:Users|home)\/[^/]*/.exec(p);
    if (homeDir && (p === homeDir || p.startsWith(homeDir + '/'))) p = '~' + p.slice(homeDir.length);
    else if (home) p = '~' + p.slice(home[0].length);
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

  function listText(names) {
    var n = names.length;
    if (n === 0) return '';
    if (n === 1) return String(names[0]);
    return names.slice(0, -1).join(', ') + ' and ' + names[n - 1];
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

  // `names`: the places' names, isolated wherever the sentence holds one.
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

  function say(node, parts) {
    clear(node);
    parts.forEach(function (p) {
      node.append(typeof p === 'string' ? p : el('bdi', null, p.name));
    });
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
      show: function (path, reveal) { return q.invoke('show', { path: path, reveal: !!reveal }); },
      openLink: function (link) { return q.invoke('open_link', { link: link }); },
      fileSrc: function (path) { return q.fileSrc(path); },
      onDrop: function (handler) {
        return q.onDragDrop(function (event) { handler((event && event.payload) || {}); });
      },
      platform: q.platform
    };
  }

  var adapter = bridge ? bridgeAdapter(bridge) : window.QM_MOCK;
  if (!adapter) {
    console.error('startup', 'no backend: the window bridge and the mock are both missing');
    return;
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

  function applyWords() {
    $('found-h').textContent = 'Found on ' + words.computer;
    $('stays').textContent = 'The report stays on ' + words.computer + '.';
    $('reveal').textContent = 'Show in ' + words.fileManager;
    ['ready-fda-open', 'fda'].forEach(function (id) {
      $(id).hidden = !words.settings;
      if (words.settings) $(id).textContent = words.settings;
    });
  }

  // ---- State ----

  var state = {
    sources: [],
    found: [],
    counts: {},
    walked: {},
    scanning: false,
    stopping: false,
    outcome: null
  };

  // ---- Views and the error line ----

  var VIEWS = ['ready', 'scanning', 'results'];

  function showView(name) {
    VIEWS.forEach(function (v) { $(v).hidden = v !== name; });
    var main = $('main');
    main.scrollTop = 0;
    requestAnimationFrame(function () { main.scrollTop = 0; });
  }

  // `names`: names and paths the message may hold, shown isolated.
  function showErr(err, names) {
    var line = $('err');
    say(line, withNames(errText(err), names));
    line.hidden = false;
  }

  function hideErr() {
    var line = $('err');
    line.hidden = true;
    line.textContent = '';
  }

  function resetToReady() {
    state.counts = {};
    state.outcome = null;
    hideErr();
    showView('ready');
    renderSources();
  }

  // ---- Source list ----

  function nameTaken(name, except) {
    var low = name.toLowerCase();
    return state.sources.some(function (s, i) {
      return i !== except && s.name.toLowerCase() === low;
    });
  }

  function sourceRow(src, index) {
    var li = el('li', 'src' + (state.scanning ? ' live' : '') + (src.blocked ? ' blocked' : ''));
    li.title = src.path;

    var txt = el('div', 'src-txt');
    var name = el('span', 'src-name', src.name);
    if (!state.scanning) {
      name.tabIndex = 0;
      name.setAttribute('role', 'button');
      name.setAttribute('aria-label', 'Rename ' + src.name);
      name.title = 'Double-click to rename';
      name.addEventListener('dblclick', function () { editName(index, name); });
      name.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' || e.key === 'F2') {
          e.preventDefault();
          editName(index, name);
        }
      });
    }
    var sub;
    if (src.blocked) sub = el('span', 'src-sub', words.blocked);
    else if (src.kind === 'this_mac') sub = el('span', 'src-sub', 'Home folder');
    else sub = el('span', 'src-sub mono', short(src.path));
    txt.append(name, sub);

    var count = el('span', 'src-count', index in state.counts ? fmt(state.counts[index]) : '');

    var rm = el('button', 'rm');
    rm.type = 'button';
    rm.setAttribute('aria-label', 'Remove ' + src.name);
    rm.append(icon('x'));
    rm.addEventListener('click', function () { removeSource(index); });

    li.append(icon(src.kind), txt, count, rm);
    return li;
  }

  function suggestionRow(f) {
    var li = el('li');
    var btn = el('button', 'sug');
    btn.type = 'button';
    btn.title = f.path;
    btn.disabled = state.scanning;
    btn.setAttribute('aria-label', 'Add ' + f.name);
    var txt = el('span', 'src-txt');
    txt.append(el('span', 'src-name', f.name), el('span', 'src-sub', f.note || ''));
    btn.append(icon(f.kind), txt, icon('plus', 'sug-plus'));
    btn.addEventListener('click', function () { addPaths([f.path], f.name); });
    li.append(btn);
    return li;
  }

  // Many answers arriving at once are drawn together, once per frame at most.
  var drawFrame = 0;

  function drawSoon() {
    if (!drawFrame) drawFrame = requestAnimationFrame(function () { drawFrame = 0; renderSources(); });
  }

  function renderSources() {
    if (drawFrame) {
      cancelAnimationFrame(drawFrame);
      drawFrame = 0;
    }
    var list = $('sources');
    clear(list);
    state.sources.forEach(function (s, i) { list.append(sourceRow(s, i)); });

    var n = state.sources.length;
    $('empty').hidden = n > 0;
    var scan = $('scan');
    scan.disabled = n === 0 || state.scanning;
    scan.textContent = n >= 2 ? 'Scan ' + n + ' places for free' : 'Scan for free';
    $('add').disabled = state.scanning;

    var blocked = state.sources.filter(function (s) { return s.blocked; })
      .map(function (s) { return s.name; });
    $('ready-fda').hidden = blocked.length === 0;
    say($('ready-fda-text'), blocked.length === 0 ? [] : words.keeps(blocked));

    var found = $('found');
    clear(found);
    var added = {};
    state.sources.forEach(function (s) { added[s.path] = true; });
    var left = state.found.filter(function (f) { return !Object.prototype.hasOwnProperty.call(added, f.path); });
    left.forEach(function (f) { found.append(suggestionRow(f)); });
    $('found-h').hidden = left.length === 0;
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

  // Describes each path on its own; each one is added when its answer comes,
  // and the list is drawn once for all the answers that came together. The
  // error line keeps every failure of the batch, also once others are added.
  function addPaths(paths, name) {
    if (state.scanning) return Promise.resolve();
    var added = false;
    var failures = [];
    var shown = false;
    function show() {
      if (added) {
        state.counts = {};
        state.outcome = null;
      }
      if (!shown) showView('ready');
      shown = true;
      if (failures.length) {
        showErr(batchError(failures), failures.map(function (f) { return f.path; }));
      } else {
        hideErr();
      }
    }
    return Promise.all((Array.isArray(paths) ? paths : []).map(function (path) {
      return Promise.resolve().then(function () { return adapter.describe(path); }).then(function (info) {
        if (!info || state.scanning) return;
        if (name) info.name = name;
        if (info.path == null) info.path = path;
        if (!takeSource(info)) return;
        added = true;
        show();
        drawSoon();
      }, function (err) {
        if (state.scanning) return;
        failures.push({ text: errText(err), path: String(path) });
        show();
      });
    })).then(function () {
      if (!state.scanning && (added || failures.length)) renderSources();
    });
  }

  function removeSource(index) {
    if (state.scanning || index < 0 || index >= state.sources.length) return;
    state.sources.splice(index, 1);
    resetToReady();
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
      else renderSources();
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

  function renameSource(index, text) {
    var src = state.sources[index];
    var name = cleanName(text);
    if (!src || state.scanning || name === '' || name === src.name) {
      renderSources();
      return;
    }
    if (nameTaken(name, index)) {
      renderSources();
      showErr('Another place is already called ' + name + '. Pick another name.', [name]);
      return;
    }
    src.name = name;
    resetToReady();
  }

  // ---- Scan ----

  function walkPhase() {
    var left = state.sources.filter(function (s, i) { return !state.walked[i]; });
    if (left.length === 0) return ['Listing done'];
    return ['Listing files in ', named(left[0].name)]
      .concat(left.length > 1 ? [' and ' + (left.length - 1) + ' more'] : []);
  }

  // The running count of one row, changed in place: redrawing the whole list
  // for every record would cost as much as the list is long.
  function showCount(index) {
    var row = $('sources').children[index];
    var count = row && row.querySelector('.src-count');
    if (count) count.textContent = index in state.counts ? fmt(state.counts[index]) : '';
    else drawSoon();
  }

  function meterWait() {
    var meter = $('meter');
    meter.classList.add('wait');
    meter.removeAttribute('aria-valuenow');
    $('meter-bar').style.width = '';
  }

  function setMeter(fraction) {
    var f = Number(fraction);
    if (!(f > 0)) f = 0;
    if (f > 1) f = 1;
    var pct = Math.round(f * 100);
    var meter = $('meter');
    meter.classList.remove('wait');
    meter.setAttribute('aria-valuenow', String(pct));
    $('meter-bar').style.width = pct + '%';
  }

  function onProgress(p) {
    // Once stopped, what is still on its way would only hide "Stopping".
    if (!state.scanning || state.stopping || !p) return;
    switch (p.phase) {
      case 'found':
      case 'walked': {
        state.counts[p.source] = Number(p.files) || 0;
        if (p.phase === 'walked') state.walked[p.source] = true;
        var sum = 0;
        Object.keys(state.counts).forEach(function (k) { sum += state.counts[k]; });
        $('s-files').textContent = fmt(sum);
        say($('s-phase'), walkPhase());
        showCount(p.source);
        break;
      }
      case 'hashing': {
        var total = Number(p.total) || 0;
        var bytesTotal = Number(p.bytes_total) || 0;
        var fraction = bytesTotal ? (Number(p.bytes_done) || 0) / bytesTotal :
          total ? (Number(p.done) || 0) / total : 1;
        setMeter(fraction);
        $('s-phase').textContent = total ?
          'Comparing ' + fmt(p.done) + ' of ' + fmt(total) + ' files that could be copies' :
          'Comparing files';
        break;
      }
      case 'matching':
        setMeter(1);
        $('s-phase').textContent = 'Matching copies';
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
    hideErr();
    state.scanning = true;
    state.stopping = false;
    state.counts = {};
    state.walked = {};
    document.body.classList.add('scanning');
    var n = state.sources.length;
    say($('s-title'), n >= 2 ? ['Reading ' + n + ' places'] : ['Reading ', named(state.sources[0].name)]);
    $('s-files').textContent = '0';
    say($('s-phase'), walkPhase());
    $('stop').disabled = false;
    meterWait();
    showView('scanning');
    renderSources();

    var list = state.sources.map(function (s) { return { name: s.name, path: s.path }; });
    var run;
    try {
      run = Promise.resolve(adapter.startScan(list, onProgress));
    } catch (e) {
      run = Promise.reject(e);
    }
    return run.then(function (outcome) {
      if (!outcome || typeof outcome !== 'object') throw new Error('The scan gave no result.');
      state.outcome = outcome;
      showResults(outcome);
      return outcome;
    }).catch(function (err) {
      // Counts of a scan that did not finish are no result.
      state.counts = {};
      showView('ready');
      showErr(err, state.sources.map(function (s) { return s.name; })
        .concat(state.sources.map(function (s) { return s.path; })));
      throw err;
    }).finally(function () {
      state.scanning = false;
      state.stopping = false;
      document.body.classList.remove('scanning');
      renderSources();
    });
  }

  function startScan() {
    if (state.sources.length === 0 || state.scanning) return;
    runScan().catch(function () { /* shown in the error line */ });
  }

  function stopScan() {
    if (!state.scanning || state.stopping) return;
    state.stopping = true;
    $('stop').disabled = true;
    $('s-phase').textContent = 'Stopping';
    Promise.resolve(adapter.cancelScan()).catch(function () { /* the scan's own answer tells */ });
  }

  // ---- Results ----

  function reportOf(outcome) {
    var r = outcome && outcome.report;
    if (typeof r === 'string') {
      try { r = JSON.parse(r); } catch (e) { r = null; }
    }
    return r && typeof r === 'object' ? r : {};
  }

  function showResults(outcome) {
    var report = reportOf(outcome);
    var sources = Array.isArray(report.sources) ? report.sources : [];

    state.counts = {};
    sources.forEach(function (s, i) { state.counts[i] = Number(s.files) || 0; });

    $('r-head').textContent = outcome.headline || '';
    var kinds = $('r-kinds');
    kinds.textContent = outcome.kinds || '';
    kinds.hidden = !outcome.kinds;

    var meta = $('r-meta');
    clear(meta);
    meta.append(sources.length + (sources.length === 1 ? ' place, ' : ' places, ') +
      seconds(outcome.seconds) + '. Nothing was changed. ');
    if (report.accounted === true) meta.append(el('strong', 'ok', 'Every file has one outcome.'));

    var names = sources.map(function (s) { return String(s.name); });
    var found = $('r-found');
    clear(found);
    (outcome.findings || []).forEach(function (f) { found.append(finding(f, names)); });

    var shut = sources.filter(function (s) { return Number(s.unreadable) > 0; })
      .map(function (s) { return s.name; });
    $('r-fda').hidden = shut.length === 0;
    say($('r-fda-text'), shut.length === 0 ? [] : words.keptOut(shut));

    renderPairs(Array.isArray(report.sample_pairs) ? report.sample_pairs : []);

    var next = $('r-next');
    clear(next);
    var tips = Array.isArray(report.suggestions) ? report.suggestions : [];
    tips.forEach(function (t) { next.append(sentenceItem(t, names)); });
    $('r-next-box').hidden = tips.length === 0;

    var notes = $('r-notes');
    clear(notes);
    (Array.isArray(report.notes) ? report.notes : []).forEach(function (t) { notes.append(sentenceItem(t, names)); });

    showView('results');
  }

  function sentenceItem(text, names) {
    var li = el('li');
    say(li, withNames(text, names));
    return li;
  }

  function fileName(path) {
    var parts = String(path).split('/');
    return parts[parts.length - 1] || String(path);
  }

  function photoTile(pair) {
    var li = el('li');
    var btn = el('button', 'tile');
    btn.type = 'button';
    btn.title = 'Show in ' + words.fileManager + ': ' + pair.path_a;
    btn.addEventListener('click', function () {
      Promise.resolve(adapter.show(pair.path_a, true)).catch(function () {});
    });

    var sq = el('span', 'tile-sq');
    sq.append(el('span', 'tile-name', fileName(pair.path_a)));
    var img = el('img', 'tile-img');
    img.alt = '';
    img.decoding = 'async';
    img.loading = 'lazy';
    img.addEventListener('error', function () { img.remove(); });
    var src = '';
    try { src = adapter.fileSrc(pair.path_a) || ''; } catch (e) { src = ''; }
    if (src) {
      img.src = src;
      sq.append(img);
    }
    sq.append(el('span', 'tile-badge', fmt(pair.copies) + ' copies'));

    var cap = el('span', 'tile-cap');
    cap.innerHTML = where(pair, true);
    btn.append(sq, cap, el('span', 'tile-size', size(pair.size)));
    li.append(btn);
    return li;
  }

  function textPair(pair) {
    var li = el('li');
    var rest = el('span', 'pair-rest');
    say(rest, withNames(where(pair, false) + ', ' + size(pair.size), [pair.source_a, pair.source_b]));
    li.append(el('bdi', 'pair-path', short(pair.path_a)), ' ', rest);
    return li;
  }

  function renderPairs(pairs) {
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
      photos.slice(0, 6).forEach(function (p) { list.append(photoTile(p)); });
    } else {
      list.className = 'pairs';
      pairs.slice(0, 5).forEach(function (p) { list.append(textPair(p)); });
    }
  }

  // ---- Plans dialog ----

  function planTitle() {
    var dup = state.outcome ? reportOf(state.outcome).duplicates || {} : {};
    var n = Number(dup.extra_copies) || 0;
    if (n === 0) return 'Merge it all into one library.';
    var g = Math.round(Number(dup.extra_gb) || 0);
    return 'Clean up ' + fmt(n) + (n === 1 ? ' copy' : ' copies') + (g >= 1 ? ' and ' + g + ' GB.' : '.');
  }

  function openPlans() {
    var dialog = $('upgrade');
    $('up-title').textContent = planTitle();
    if (dialog.open) return;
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

  function quietly(promise) {
    Promise.resolve(promise).catch(function () { /* nothing to show */ });
  }

  // ---- Drag and drop ----

  function onDrop(payload) {
    var p = payload || {};
    var overlay = $('drop');
    if (p.type === 'enter' || p.type === 'over') {
      overlay.hidden = state.scanning;
    } else if (p.type === 'leave') {
      overlay.hidden = true;
    } else if (p.type === 'drop') {
      overlay.hidden = true;
      addPaths(Array.isArray(p.paths) ? p.paths : []);
    }
  }

  // ---- Smoke run (inside the application only) ----

  function sleep(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  function waitForThumbs() {
    var imgs = Array.prototype.slice.call($('r-pairs').querySelectorAll('img'));
    imgs.forEach(function (img) { img.loading = 'eager'; });
    var until = Date.now() + 5000;
    function pending() {
      return imgs.some(function (img) { return img.isConnected && !img.complete; });
    }
    function check() {
      if (!pending() || Date.now() >= until) return Promise.resolve();
      return sleep(100).then(check);
    }
    return check();
  }

  function summary(outcome) {
    var report = reportOf(outcome);
    var parts = [$('r-head').textContent];
    Array.prototype.forEach.call($('r-found').children, function (li) {
      parts.push(li.innerText.replace(/\s+/g, ' ').trim());
    });
    var tiles = $('r-pairs').querySelectorAll('.tile').length;
    var shown = Array.prototype.filter.call($('r-pairs').querySelectorAll('img'), function (img) {
      return img.isConnected && img.complete && img.naturalWidth > 0;
    }).length;
    var unreadable = 0;
    (report.sources || []).forEach(function (s) { unreadable += Number(s.unreadable) || 0; });
    var text = parts.join(' | ') + ' | tiles ' + tiles + ', photos shown ' + shown +
      ' | unreadable ' + unreadable;
    if (unreadable !== 0) text += ', Full Disk Access shown ' + !$('r-fda').hidden;
    return text + ' | report ' + outcome.html;
  }

  function smokeRun(path, reveal) {
    state.sources = [];
    resetToReady();
    return Promise.resolve(adapter.describe(path)).then(function (info) {
      if (info && info.path == null) info.path = path;
      addSource(info);
      return runScan();
    }).then(function (outcome) {
      return waitForThumbs().then(function () {
        var text = summary(outcome);
        if (!reveal) return text;
        return Promise.resolve(adapter.show(outcome.html, true)).then(
          function () { return text + ' | reveal ok'; },
          function (err) { return text + ' | reveal failed: ' + errText(err); });
      });
    });
  }

  function smoke() {
    return Promise.resolve(bridge.invoke('smoke_source', {})).then(function (answer) {
      if (answer == null) return;
      var path = String(answer[0]);
      var reveal = !!answer[1];
      return smokeRun(path, reveal).then(function (text) {
        return bridge.invoke('smoke_done', { summary: text });
      }, function (err) {
        return bridge.invoke('smoke_done', { summary: 'ERROR ' + errText(err) });
      });
    }, function (err) {
      console.error('smoke', err);
    });
  }

  // ---- Wiring ----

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

  function start() {
    applyWords();
    wire();
    // The window says so when it had to open the page again.
    if (bridge) quietly(bridge.listen('window-notice', function (event) { showErr(event && event.payload); }));
    renderSources();
    Promise.resolve().then(function () {
      return adapter.findSources();
    }).then(function (list) {
      state.found = Array.isArray(list) ? list : [];
      var mine = state.found.filter(function (f) { return f && f.kind === 'this_mac'; })[0];
      var path = mine ? String(mine.path).replace(/\/+$/, '') : '';
      if (path) homeDir = path;
      var photos = state.found.filter(function (f) { return f && f.kind === 'apple_photos'; })[0];
      if (!photos) return;
      return Promise.resolve(adapter.describe(photos.path)).then(function (info) {
        if (!info) return;
        info.name = photos.name;
        if (info.path == null) info.path = photos.path;
        addSource(info);
      });
    }).catch(function (err) {
      console.error('startup', err);
    }).then(function () {
      renderSources();
      if (typeof adapter.ready === 'function') {
        adapter.ready({
          add: addPaths,
          rename: renameSource,
          scan: startScan,
          found: state.found,
          // The text helpers, for the mock's tests.
          text: { fmt: fmt, size: size, short: short, seconds: seconds, listText: listText,
            finding: finding, where: where, cleanName: cleanName, withNames: withNames }
        });
      }
      if (bridge) return smoke();
    }).catch(function (err) {
      console.error('startup', err);
    });
  }

  start();
})();
