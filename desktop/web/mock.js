// A stand-in backend for a plain browser: fixed example places, a scripted scan
// and screens chosen by the address's fragment (#ready, #scanning, #results,
// #results-clean, #blocked, #error, #damaged). Inside the application the
// window's bridge exists and this file does nothing.
//
// Tests may set window.QM_MOCK_HOOK before the scripts run: any operation it
// defines answers instead of the mock's own, and no screen is played; its
// `platform` ("linux") makes the page use that platform's words.
(function () {
  'use strict';
  if (window.__QUILLMOOR__) return;

  var hook = window.QM_MOCK_HOOK || null;
  var screen = hook ? '' : (location.hash || '#ready').slice(1);
  // #results-clean: the results of a scan since which no file lost its last copy.
  var results = screen === 'results' || screen === 'results-clean';

  var HOME = '/Users/you';
  var PHOTOS = HOME + '/Pictures/Photos Library.photoslibrary';
  var SSD = '/Volumes/Travel SSD';
  var DROPBOX = HOME + '/Library/CloudStorage/Dropbox';
  var CAMERA = '/Volumes/Backup 2019/Old MacBook Pro/Users/ann/Pictures/Exports/Camera Roll';
  var GONE = '/Volumes/Backup 2019';

  var found = [
    { name: 'Apple Photos', kind: 'apple_photos', path: PHOTOS, note: 'Photos library on this Mac' },
    { name: 'Ann\u2019s MacBook Air', kind: 'this_mac', path: HOME, note: 'Desktop, Documents, Downloads and more' },
    { name: 'iCloud Drive', kind: 'icloud_drive', path: HOME + '/Library/Mobile Documents/com~apple~CloudDocs', note: 'Folder kept by iCloud' },
    { name: 'Dropbox', kind: 'dropbox', path: DROPBOX, note: 'Folder kept by Dropbox' },
    { name: 'Google Drive', kind: 'google_drive', path: HOME + '/Library/CloudStorage/GoogleDrive-ann@example.com', note: 'Folder kept by Google Drive' },
    { name: 'OneDrive', kind: 'onedrive', path: HOME + '/Library/CloudStorage/OneDrive-Personal', note: 'Folder kept by OneDrive' },
    { name: 'Box', kind: 'box', path: HOME + '/Library/CloudStorage/Box-Box', note: 'Folder kept by Box' },
    { name: 'Travel SSD', kind: 'drive', path: SSD, note: 'Drive' }
  ];

  // Paths that macOS keeps private, and paths that are not there.
  var blocked = {};
  if (screen === 'blocked') blocked[PHOTOS] = true;
  var missing = {};
  missing[GONE] = true;

  var picks = [[CAMERA], [HOME + '/Pictures/Scans', HOME + '/Downloads/Takeout']];
  var pickIndex = 0;

  // What every scan skips, kept in memory and checked as the backend checks
  // it. #damaged: the settings file could not be read, so there are none.
  var skipRules = screen && screen !== 'damaged' ? [
    { rule: HOME + '/Virtual Machines', kind: 'folder' },
    { rule: '*.vmdk', kind: 'name' }
  ] : [];
  var skipProblem = screen === 'damaged' ?
    'Quillmoor\u2019s settings file was damaged, so the skipped folders were forgotten. Add them again.' : null;

  function copyRules(list) {
    return list.map(function (r) { return { rule: r.rule, kind: r.kind }; });
  }

  // The list as it would be stored: folders without a trailing slash, names
  // trimmed, and each rule once (names in any letter case).
  function checkRules(rules) {
    var kept = [];
    var seen = {};
    (Array.isArray(rules) ? rules : []).forEach(function (r) {
      var kind = r && r.kind;
      var text = r && typeof r.rule === 'string' ? r.rule : '';
      if (kind === 'folder') {
        if (text.charAt(0) !== '/') throw 'Skip a folder by its whole path: ' + text + ' does not start with /.';
        text = text.replace(/\/+$/, '') || '/';
      } else if (kind === 'name') {
        text = text.trim();
        if (text === '') throw 'A name to skip cannot be empty.';
        if (text.indexOf('/') >= 0) throw 'A name to skip is one name, without /: use Skip a folder for a folder.';
      } else {
        throw 'Quillmoor does not know how to skip ' + text + '.';
      }
      var key = kind + ':' + (kind === 'name' ? text.toLowerCase() : text);
      if (seen[key]) return;
      seen[key] = true;
      kept.push({ rule: text, kind: kind });
    });
    return kept;
  }

  var FILES = {};
  FILES[PHOTOS] = 48210;
  FILES[SSD] = 31954;
  FILES[DROPBOX] = 4120;
  FILES[CAMERA] = 6402;

  var calls = [];
  var dropHandler = null;
  var running = null;

  function later(ms, value) {
    return new Promise(function (resolve) { setTimeout(function () { resolve(value); }, ms); });
  }

  function lastPart(path) {
    var parts = String(path).replace(/\/+$/, '').split('/');
    return parts[parts.length - 1] || path;
  }

  function guess(path) {
    var hit = found.filter(function (f) { return f.path === path; })[0];
    if (hit) return { name: hit.name, kind: hit.kind };
    var last = lastPart(path);
    if (/\.photoslibrary$/i.test(last)) {
      var base = last.replace(/\.photoslibrary$/i, '');
      return { name: base === 'Photos Library' ? 'Apple Photos' : base, kind: 'apple_photos' };
    }
    if (/^\/Volumes\/[^/]+\/?$/.test(path)) return { name: last, kind: 'drive' };
    if (/^Takeout$/i.test(last)) return { name: 'Google Takeout', kind: 'google_takeout' };
    return { name: last, kind: 'folder' };
  }

  // ---- Pictures for the photo tiles: small drawn landscapes as data URLs ----

  function hue(text) {
    var h = 0;
    for (var i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) % 360;
    return h;
  }

  function picture(path) {
    if (/IMG_0907/.test(path)) return 'data:image/png;base64,AAAA';
    var h = hue(path);
    var svg = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 120 120">' +
      '<defs><linearGradient id="s" x1="0" y1="0" x2="0" y2="1">' +
      '<stop offset="0" stop-color="hsl(' + h + ',58%,72%)"/>' +
      '<stop offset="1" stop-color="hsl(' + ((h + 40) % 360) + ',62%,86%)"/></linearGradient></defs>' +
      '<rect width="120" height="120" fill="url(#s)"/>' +
      '<circle cx="' + (30 + h % 60) + '" cy="38" r="13" fill="hsl(' + ((h + 180) % 360) + ',90%,92%)"/>' +
      '<path d="M0 86 36 58l26 20 18-12 40 26v28H0z" fill="hsl(' + ((h + 120) % 360) + ',32%,38%)"/>' +
      '<path d="M0 100 46 80l34 14 40-8v34H0z" fill="hsl(' + ((h + 150) % 360) + ',28%,26%)"/></svg>';
    return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
  }

  // ---- The scripted scan ----

  function filesOf(source, i) {
    return FILES[source.path] || (2000 + i * 1337);
  }

  function outcomeFor(sources) {
    var rows = sources.map(function (s, i) {
      var files = filesOf(s, i);
      var photos = Math.round(files * 0.82);
      var videos = Math.round(files * 0.11);
      var documents = Math.round(files * 0.05);
      return {
        id: i, name: s.name, kind: guess(s.path).kind, root: s.path,
        files: files, bytes: files * 4100000,
        photos: photos, videos: videos, documents: documents, other: files - photos - videos - documents,
        sidecars: 0, empty: 3, junk: 12, software_folders: 0, code_projects: 0,
        unreadable: s.path === SSD ? 14 : 0,
        duplicates: Math.round(files * 0.4), duplicates_within: 120,
        single_copy: files - Math.round(files * 0.4), cloud_only: 0, failed: 0
      };
    });
    var sum = function (key) { return rows.reduce(function (t, r) { return t + r[key]; }, 0); };
    var total = sum('files');
    var name = function (i) { return rows[Math.min(i, rows.length - 1)].name; };
    var pairs = [
      ['IMG_4821.HEIC', 0, 1, 2400000, 2],
      ['IMG_4822.HEIC', 0, 1, 2310000, 3],
      ['Summer 2019/Lake house panorama with the whole family.jpg', 1, 1, 8900000, 3],
      ['IMG_0907.JPG', 0, 2, 1850000, 2],
      ['DSC_1044.NEF', 3, 1, 24800000, 2],
      ['IMG_5120.HEIC', 0, 3, 2200000, 4],
      ['IMG_5121.HEIC', 0, 1, 2150000, 2],
      ['IMG_5122.HEIC', 0, 1, 2190000, 2],
      ['Taxes/2021 return.pdf', 2, 2, 540000, 2]
    ].map(function (p) {
      var a = name(p[1]);
      var b = name(p[2]);
      var rootA = sources[Math.min(p[1], sources.length - 1)].path;
      var rootB = sources[Math.min(p[2], sources.length - 1)].path;
      return {
        source_a: a, path_a: rootA + '/' + p[0],
        source_b: b, path_b: rootB + (a === b ? '/Copies/' : '/Backup/') + p[0],
        size: p[3], copies: p[4], kind: /\.pdf$/.test(p[0]) ? 'document' : 'photo'
      };
    });
    var report = {
      schema_version: '0.3.0', generator: 'quillmoor-scan', generator_version: '0.2.0',
      generated_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
      options: { hash_all: false, threads: 4, usd_per_gb_year: 0.25 },
      sources: rows,
      totals: {
        files: total, bytes: sum('bytes'), photos: sum('photos'), videos: sum('videos'),
        documents: sum('documents'), other: sum('other'), hashed: Math.round(total * 0.6),
        duplicate_files: sum('duplicates'), single_copy_files: sum('single_copy') - 1208 - 2,
        cloud_only_files: 1208, failed_files: 2
      },
      duplicates: {
        groups: 9120, cross_source_groups: 7410, extra_copies: 17390,
        extra_bytes: 41200000000, extra_gb: 41.2, usd_per_year: 10.3
      },
      single_copy: { files: 3412, bytes: 12345678901, gb: 12.345678901 },
      gap_map: [],
      sample_pairs: pairs,
      suggestions: [
        'Keep ' + name(1) + ': it holds 3,412 files that exist nowhere else.',
        'Copy the 214 photos that are only in ' + name(0) + ' to ' + name(1) + ' before you clean up.',
        'Open the full report to see every copy, place by place.'
      ],
      accounted: true,
      notes: [
        '2 files could not be read.',
        'Skipped 48 files that other programs make, such as Thumbs.db.',
        '1,208 files in ' + name(2) + ' are only in the cloud and were not compared.'
      ]
    };
    // Whole folders, largest first by what they would free: a place's root is
    // its name alone.
    var root = function (i) { return sources[Math.min(i, sources.length - 1)].path; };
    var LAKE = 'Lake_house_holiday_2019_every_picture_from_everyone_edited_final_second_pass';
    var HEBREW = '\u05ea\u05de\u05d5\u05e0\u05d5\u05ea \u05de\u05e9\u05e4\u05d7\u05d4';
    var folders = [
      [[name(1) + '/Backup/Photos 2019', name(0) + '/2019'], '%0 is a whole copy of %1: 1,204 files, 3.1 GB.', root(1) + '/Backup/Photos 2019', 4],
      [[name(1) + '/' + HEBREW], '%0 holds 318 files that exist nowhere else: 1.2 GB.', root(1) + '/' + HEBREW, 17],
      [[name(2) + '/Old laptop/Desktop', name(0)], 'Everything in %0 is also in %1: 842 files, 2.4 GB, of which 1.1 GB would be freed.', root(2) + '/Old laptop/Desktop', 0],
      [[name(2) + '/Exports/' + LAKE, name(1) + '/' + LAKE], '%0 is a whole copy of %1: 260 files, 940 MB.', root(2) + '/Exports/' + LAKE, 2],
      [[name(0)], '%0 holds 96 files that exist nowhere else: 210 MB.', root(0), 9]
    ].map(function (f) {
      var text = f[1].replace(/%(\d)/g, function (m, k) { return f[0][Number(k)]; });
      return { text: text, names: f[0], path: f[2], at: f[3] };
    });
    // Since the last scan of the same places: a clean-up that went wrong on
    // #results, one where nothing was lost on #results-clean.
    var lostFile = root(2) + '/2019/IMG_0412.HEIC';
    var since = screen === 'results-clean' ? {
      lines: ['Since 2 March: 318 files added, 18 moved, 2 changed.'],
      lost: 'No file lost its last copy.', lost_any: false, names: [], path: '',
      note: 'The earlier scan was made by an older Quillmoor, so moves were found by name, size and content only.'
    } : {
      lines: ['Since 12 March: 1,204 files added, 3 removed, 18 moved, 2 changed.',
        'The clean-up freed 3.1 GB: 812 extra copies removed.'],
      lost: '3 files (12 MB) are gone and have no copy left, such as ' + lostFile + '.',
      lost_any: true, names: [lostFile], path: lostFile.slice(0, lostFile.lastIndexOf('/')), at: 7
    };
    var kinds = [[report.totals.photos, 'photo'], [report.totals.videos, 'video'],
      [report.totals.documents, 'document'], [report.totals.other, 'other file']]
      .filter(function (k) { return k[0] > 0; })
      .map(function (k) { return k[0].toLocaleString('en-US') + ' ' + k[1] + (k[0] === 1 ? '' : 's'); });
    var t = total.toLocaleString('en-US');
    var findings = [
      '17,390 extra copies. 41.2 GB, about US$10 a year.',
      '3,412 exist in one place only.'
    ];
    if (rows.length > 1) findings.push('214 are in ' + name(0) + ' but not on ' + name(1) + '.');
    findings.push('1,208 are only in the cloud and were not compared.', '2 could not be read.');
    return {
      headline: t + (total === 1 ? ' file' : ' files') + ' in. ' + t + ' accounted for.',
      kinds: kinds.length > 1 ? kinds.slice(0, -1).join(', ') + ' and ' + kinds[kinds.length - 1] + '.' : kinds.join('') + '.',
      findings: findings,
      folders: folders,
      folders_more: 12,
      since: since,
      report: report,
      folder: '/Users/you/Library/Application Support/app.quillmoor/scans/' + report.generated_at.replace(/:/g, '-'),
      html: '/Users/you/Library/Application Support/app.quillmoor/scans/' + report.generated_at.replace(/:/g, '-') + '/report.html',
      seconds: 94.2
    };
  }

  // Steps of a scan: [pause in ms, progress record or null]. `hold` stops the
  // script part-way through hashing, for the scanning screen.
  function script(sources, pace, hold) {
    var steps = [];
    sources.forEach(function (s, i) { steps.push([0, { phase: 'walking', source: i }]); });
    // Smaller places finish their listing sooner.
    var ticks = 10;
    var longest = sources.reduce(function (m, s, i) { return Math.max(m, filesOf(s, i)); }, 1);
    var sent = sources.map(function () { return 0; });
    for (var t = 1; t <= ticks; t++) {
      sources.forEach(function (s, i) {
        var n = filesOf(s, i);
        var end = Math.max(1, Math.ceil(ticks * n / longest));
        if (t === end) {
          steps.push([0, { phase: 'walked', source: i, files: n }]);
        } else if (t < end) {
          var k = Math.floor(n * t / end / 1000) * 1000;
          if (k > sent[i]) { sent[i] = k; steps.push([0, { phase: 'found', source: i, files: k }]); }
        }
      });
      steps.push([pace, null]);
    }
    var total = 18340;
    var bytes = 96400000000;
    for (var d = 0; d <= 10; d++) {
      var done = Math.round(total * d / 10);
      steps.push([pace, { phase: 'hashing', done: done, total: total, bytes_done: Math.round(bytes * d / 10), bytes_total: bytes }]);
      if (hold && d === 4) { steps.push(['hold', null]); break; }
    }
    steps.push([pace, { phase: 'matching' }]);
    steps.push([pace, { phase: 'done' }]);
    return steps;
  }

  function playScan(sources, onProgress) {
    var pace = results ? 0 : 160;
    var hold = screen === 'scanning';
    var steps = script(sources, pace, hold);
    return new Promise(function (resolve, reject) {
      var run = { reject: reject, timer: 0 };
      running = run;
      var at = 0;
      function next() {
        if (running !== run) return;
        while (at < steps.length) {
          var step = steps[at++];
          if (step[0] === 'hold') return;
          if (step[1]) onProgress(step[1]);
          if (step[0] > 0) { run.timer = setTimeout(next, step[0]); return; }
        }
        running = null;
        resolve(outcomeFor(sources));
      }
      run.timer = setTimeout(next, 0);
    });
  }

  // ---- The adapter operations ----

  var own = {
    findSources: function () { return later(30, found.slice()); },
    describe: function (path) {
      if (missing[path]) {
        return later(40).then(function () {
          throw 'Quillmoor cannot find ' + path + '. If it is on a drive, connect the drive and add it again.';
        });
      }
      var g = guess(path);
      return later(40, { name: g.name, kind: g.kind, path: path, blocked: !!blocked[path] });
    },
    pickFolders: function () { return later(60, picks[pickIndex++ % picks.length].slice()); },
    startScan: function (sources, onProgress) { return playScan(sources, onProgress); },
    cancelScan: function () {
      var run = running;
      running = null;
      if (run) {
        clearTimeout(run.timer);
        setTimeout(function () { run.reject('Scan stopped.'); }, 120);
      }
      return Promise.resolve(null);
    },
    // (path, reveal, pair, folder): a sample pair's or a whole folder's place in the report.
    show: function (path, reveal, pair, folder) { return Promise.resolve(null); },
    openLink: function (link) {
      if (['full-disk-access', 'site', 'personal', 'family'].indexOf(link) < 0) {
        return Promise.reject('Unknown link: ' + link);
      }
      return Promise.resolve(null);
    },
    fileSrc: function (path) { return picture(path); },
    skipped: function () { return later(20, { rules: copyRules(skipRules), problem: skipProblem }); },
    setSkipped: function (rules) {
      return later(20).then(function () {
        skipRules = checkRules(rules);
        skipProblem = null;
        return { rules: copyRules(skipRules), problem: null };
      });
    },
    onDrop: function (handler) {
      dropHandler = handler;
      return Promise.resolve(function () { if (dropHandler === handler) dropHandler = null; });
    }
  };

  // The Mac's words, unless a test asks for another platform's.
  var mock = { calls: calls, page: null, platform: (hook && hook.platform) || 'mac' };

  Object.keys(own).forEach(function (op) {
    mock[op] = function () {
      var args = Array.prototype.slice.call(arguments);
      calls.push([op].concat(op === 'startScan' ? [args[0]] : args));
      var impl = hook && typeof hook[op] === 'function' ? hook[op] : own[op];
      return impl.apply(null, args);
    };
  });

  // Sends one drag-and-drop event to the page, as the window would.
  mock.drop = function (payload) {
    if (dropHandler) dropHandler(payload);
  };

  mock.ready = function (page) {
    mock.page = page;
    if (hook) {
      if (typeof hook.ready === 'function') hook.ready(page);
      return;
    }
    play(page);
  };

  function play(page) {
    // #damaged is the first start after: adding a place would clear its line.
    if (screen === 'damaged') return;
    var add = function (paths) { return function () { return page.add(paths); }; };
    var base = Promise.resolve()
      .then(add([SSD]))
      .then(add([DROPBOX]));
    if (screen === 'ready' || screen === 'blocked') {
      base.then(add([CAMERA]));
    } else if (screen === 'error') {
      base.then(add([CAMERA])).then(add([GONE]));
    } else if (screen === 'scanning' || results) {
      base.then(add([CAMERA])).then(function () { page.scan(); });
    }
  }

  // Files dragged from the desktop in a plain browser have no paths: make some
  // up from their names so the overlay and adding can be tried.
  var depth = 0;
  document.addEventListener('dragenter', function (e) {
    e.preventDefault();
    if (depth++ === 0) mock.drop({ type: 'enter' });
  });
  document.addEventListener('dragover', function (e) {
    e.preventDefault();
    mock.drop({ type: 'over' });
  });
  document.addEventListener('dragleave', function () {
    if (--depth <= 0) { depth = 0; mock.drop({ type: 'leave' }); }
  });
  document.addEventListener('drop', function (e) {
    e.preventDefault();
    depth = 0;
    var files = e.dataTransfer ? Array.prototype.slice.call(e.dataTransfer.files) : [];
    mock.drop({ type: 'drop', paths: files.map(function (f) { return HOME + '/Desktop/' + f.name; }) });
  });

  window.addEventListener('hashchange', function () { location.reload(); });

  window.QM_MOCK = mock;
})();
