// The source icons: one SVG each, 24 × 24. Line icons follow the text colour;
// brand marks are a single filled path in the brand's colour.
(function () {
  'use strict';

  var open = '<svg viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"';

  function line(body) {
    return open + ' fill="none" stroke="currentColor" stroke-width="1.75"' +
      ' stroke-linecap="round" stroke-linejoin="round">' + body + '</svg>';
  }

  function brand(colour, d) {
    return open + '><path style="fill:' + colour + '" fill-rule="evenodd" d="' + d + '"/></svg>';
  }

  window.QM_ICONS = Object.freeze({
    apple_photos: line(
      '<rect x="3" y="4.5" width="18" height="15" rx="3"/>' +
      '<circle cx="15.5" cy="9.5" r="1.6"/>' +
      '<path d="M3.5 17 8.5 12l4 4 2.5-2.5 5.5 5"/>'),

    // A cloud with a deep crown.
    icloud_drive: brand('#3693f3',
      'M6.5 19.5A4.5 4.5 0 0 1 5.6 10.6 6.8 6.8 0 0 1 18.3 9.6 5 5 0 0 1 17.5 19.5Z'),

    // A rounded square with an arrow leaving it.
    google_takeout: brand('#ea4335',
      'M6 3h12a3 3 0 0 1 3 3v12a3 3 0 0 1-3 3H6a3 3 0 0 1-3-3V6a3 3 0 0 1 3-3Z' +
      'M12 6.5 7.5 11h3v6.5h3V11h3Z'),

    // The three-sided triangle, drawn as three slanted bands.
    google_drive: brand('#1fa463',
      'M8.4 3h7.2l7.1 12.2h-7.2ZM7.3 4.9l3.6 6.2-7.1 12.2L.2 17.1Z' +
      'M9.7 16.9h13.6l-3.6 6.1H6.1Z'),

    // A wide, low cloud.
    onedrive: brand('#0a64c8',
      'M6 19A4.5 4.5 0 0 1 5.2 10.1 6.2 6.2 0 0 1 16.6 8.3 5.4 5.4 0 0 1 17.6 19Z'),

    // Five open boxes.
    dropbox: brand('#0061ff',
      'M6.5 2.8 12 6.3 6.5 9.8 1 6.3ZM17.5 2.8 23 6.3l-5.5 3.5L12 6.3Z' +
      'M1 13.3l5.5-3.5 5.5 3.5-5.5 3.5ZM17.5 9.8l5.5 3.5-5.5 3.5-5.5-3.5Z' +
      'M12 14.7l5.5 3.5-5.5 3.5-5.5-3.5Z'),

    box: line(
      '<path d="M7 19a4.5 4.5 0 0 1-.6-8.96A6 6 0 0 1 17.9 9a5 5 0 0 1-.4 10Z"/>'),

    this_mac: line(
      '<rect x="4.5" y="5" width="15" height="10.5" rx="1.5"/>' +
      '<path d="M2.5 19h19"/>'),

    drive: line(
      '<rect x="2.5" y="7" width="19" height="10" rx="2.5"/>' +
      '<path d="M6.5 12h5"/><path d="M17 12h.01"/>'),

    folder: line(
      '<path d="M3 7.5a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2v7.5a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2Z"/>'),

    // A label: a skipped name, as against a skipped folder.
    tag: line(
      '<path d="M3.5 12.1V5.5a2 2 0 0 1 2-2h6.6l8.6 8.6a2 2 0 0 1 0 2.8l-5.8 5.8a2 2 0 0 1-2.8 0Z"/>' +
      '<circle cx="8.2" cy="8.2" r="1.4"/>'),

    plus: line('<path d="M12 5v14M5 12h14"/>'),

    x: line('<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>')
  });
})();
