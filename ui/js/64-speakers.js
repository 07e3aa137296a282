// Speakers on the page: speaker numbers and their eight colour slots, names, turns, the name at
// each turn's start, the mark at each sentence, the bar over the waveform, the Speakers button
// with its names line and menu, and the start screen's switch.

const SPEAKERS = 8;      // the speaker model tells at most eight voices apart: eight colour slots

let spkBusy = '';        // "", "downloading" (the speaker model) or "finding" (a search runs)
let spkFor = null;       // the file whose Speakers button asked for the model

function slotOf(n) {
  return ((n - 1) % SPEAKERS + SPEAKERS) % SPEAKERS + 1;
}

// A segment's speaker, 0 for none.
function spkOf(s) {
  const n = s ? s.speaker : 0;
  return Number.isInteger(n) && n > 0 ? n : 0;
}

function markHtml(n) {
  const slot = slotOf(n);
  return `<i class="vs-mark${slot > 4 ? ' is-sq' : ''}" style="background: var(--speaker-${slot})"></i>`;
}

// The speakers that occur, in the order in which they first speak.
function present(f) {
  const seen = new Set();
  for (const s of f.segments) {
    const n = spkOf(s);
    if (n) seen.add(n);
  }
  return [...seen];
}

function spkShown(f) {
  return !!f && !f.hidden && f.segments.some((s) => spkOf(s) > 0);
}

function turnsShown(f) {
  return spkShown(f);
}

function nameOf(f, n) {
  const v = Array.isArray(f.names) ? f.names[n - 1] : '';
  const name = typeof v === 'string' ? v.trim() : '';
  return name || t('speakers.default', { n });
}

function turnStarts(segs, i) {
  const n = spkOf(segs[i]);
  return n > 0 && (i === 0 || spkOf(segs[i - 1]) !== n);
}

// The turn starting at segment i; alone: that segment only.
function turnAt(f, i, alone = false) {
  const segs = f.segments;
  const s = spkOf(segs[i]);
  let to = i;
  if (!alone) while (to + 1 < segs.length && spkOf(segs[to + 1]) === s) to++;
  return { from: i, to, s, start: segs[i].start, end: segs[to].end };
}

function nameBtn(f, i) {
  const name = nameOf(f, spkOf(f.segments[i]));
  return `<button type="button" class="vs-speaker" data-turn="${i}" aria-haspopup="menu" aria-expanded="false"` +
    ` aria-label="${esc(t('speakers.name_label', { name }))}"><span data-at data-end>${esc(name)}:</span></button>`;
}

function dotBtn(f, i) {
  const label = esc(t('speakers.name_label', { name: nameOf(f, spkOf(f.segments[i])) }));
  return `<button type="button" class="vs-sdot" tabindex="-1" data-seg="${i}" aria-haspopup="menu" aria-expanded="false"` +
    ` aria-label="${label}" title="${label}">${ICON.who}</button>`;
}

// Row i's speaker parts for the transcript's row: turn, dot, spk, the name button and the
// sentence's button (bare: without the buttons).
function rowParts(f, i, filling, shownNow = turnsShown(f), bare = false) {
  const who = shownNow && spkOf(f.segments[i]) > 0;
  const turn = who && turnStarts(f.segments, i) ? i : -1;
  return [turn, who, shownNow, turn >= 0 && !bare ? nameBtn(f, i) : '', who && !filling && !bare ? dotBtn(f, i) : ''];
}

// ---- the bar over the waveform -----------------------------------------------------------------

function barShown(f) {
  const mode = modeOf(f);
  if (mode === 'review') return turnsShown(f) || !!f.finding;
  if (mode === 'running') return !!f.diarizing;
  return false;
}

// Stretches in columns (start, end, speaker as numbers), so that a long recording's hundreds of
// thousands of turns are worked through in typed arrays instead of an object each. `into` grows.
function stretchCols(list, into = null, from = 0) {
  const c = into || { n: 0, start: new Float64Array(16), end: new Float64Array(16), spk: new Float64Array(16) };
  const more = Math.max(0, list.length - from);
  if (c.n + more > c.start.length) {
    const cap = Math.max(c.n + more, c.start.length * 2);
    for (const k of ['start', 'end', 'spk']) {
      const a = new Float64Array(cap);
      a.set(c[k].subarray(0, c.n));
      c[k] = a;
    }
  }
  for (let i = from; i < list.length; i++) {
    const x = list[i];
    c.start[c.n] = Number(x && x.start);
    c.end[c.n] = Number(x && x.end);
    c.spk[c.n] = spkOf(x);
    c.n++;
  }
  return c;
}

// The speaker bar as drawn.
const speakerBar = {
  speaker: 0,            // the speaker found when the bar was last drawn
  // The bar's width in whole pixels as last laid out (0: not yet): read at each event of a run,
  // it laid out the page again each time.
  width: 0,
  // Room for lineOf's columns, kept from one drawing to the next: a search redraws the bar at
  // every report, and a long recording's turns fill megabytes.
  room: null,
};

function room(n) {
  if (!speakerBar.room || speakerBar.room.S.length < n) {
    const cap = Math.max(n, 1024, speakerBar.room ? speakerBar.room.S.length * 2 : 0);
    speakerBar.room = {
      S: new Float64Array(cap), E: new Float64Array(cap), R: new Int32Array(cap), MS: new Float64Array(cap),
      ME: new Float64Array(cap), MR: new Int32Array(cap), order: new Uint32Array(cap), seq: new Uint32Array(cap),
      start: new Float64Array(cap), end: new Float64Array(cap), spk: new Float64Array(cap),
    };
  }
  return speakerBar.room;
}

// Who holds the bar's one line: per speaker its stretches merged, then in order of start, a
// part over the one talking adds only what outlasts it. Columns in, columns out (held until the
// next call), in one pass over stretches already in order (a sort only for those that are not).
// `ranks`: the speakers' order of first appearance, when the stretches follow others already
// worked out (it grows).
function newRanks() {
  return { who: [], small: new Int32Array(SPEAKERS * 8 + 1).fill(-1), rank: new Map() };
}

function lineOf(c, upto = Infinity, ranks = newRanks()) {
  const { S, E, R, MS, ME, MR, order, seq, start: OS, end: OE, spk: OP } = room(c.n);
  const { who, small, rank } = ranks;
  let m = 0;
  let sorted = true;
  for (let i = 0; i < c.n; i++) {
    const n = c.spk[i];
    const start = c.start[i];
    const end = Math.min(c.end[i], upto);
    if (!n || !(end > start) || !Number.isFinite(start)) continue;
    let r = n < small.length ? small[n] : rank.has(n) ? rank.get(n) : -1;
    if (r < 0) {
      r = who.length;
      if (n < small.length) small[n] = r;
      else rank.set(n, r);
      who.push(n);
    }
    if (m && start < S[m - 1]) sorted = false;
    S[m] = start;
    E[m] = end;
    R[m] = r;
    m++;
  }
  if (!sorted) {
    for (let i = 0; i < m; i++) order[i] = i;
    order.subarray(0, m).sort((a, b) => S[a] - S[b] || a - b);
  }
  // Merged parts come out in order of start, as their first stretch does.
  const cur = new Int32Array(who.length).fill(-1);
  let k = 0;
  let ties = false;
  for (let j = 0; j < m; j++) {
    const i = sorted ? j : order[j];
    const r = R[i];
    const at = cur[r];
    if (at >= 0 && S[i] <= ME[at]) {
      if (E[i] > ME[at]) ME[at] = E[i];
    } else {
      if (k && S[i] === MS[k - 1]) ties = true;
      MS[k] = S[i];
      ME[k] = E[i];
      MR[k] = r;
      cur[r] = k++;
    }
  }
  // Parts of one start: the shorter first, then the speaker heard first.
  if (ties) {
    for (let i = 0; i < k; i++) seq[i] = i;
    for (let i = 0; i + 1 < k;) {
      let j = i + 1;
      while (j < k && MS[j] === MS[i]) j++;
      if (j - i > 1) seq.subarray(i, j).sort((a, b) => ME[a] - ME[b] || MR[a] - MR[b]);
      i = j;
    }
  }
  let n = 0;
  let held = false;
  let holdEnd = 0;
  for (let j = 0; j < k; j++) {
    const p = ties ? seq[j] : j;
    let start = MS[p];
    if (held && start < holdEnd) {
      if (ME[p] <= holdEnd) continue;
      start = holdEnd;
    }
    OS[n] = start;
    OE[n] = ME[p];
    OP[n] = who[MR[p]];
    n++;
    held = true;
    holdEnd = ME[p];
  }
  return { n, start: OS, end: OE, spk: OP };
}

function barParts(stretches, upto = Infinity) {
  const c = lineOf(stretchCols(Array.isArray(stretches) ? stretches : []), upto);
  const out = [];
  for (let i = 0; i < c.n; i++) out.push({ start: c.start[i], end: c.end[i], speaker: c.spk[i] });
  return out;
}

// Adds each part's time in each of its pixels to its slot's tally.
function tallyInto(tally, c, px, per) {
  const W = SPEAKERS + 1;
  const last = px - 1;
  for (let k = 0; k < c.n; k++) {
    const start = c.start[k];
    const end = c.end[k];
    const slot = slotOf(c.spk[k]);
    let from = Math.floor(start / per);
    let to = Math.floor(end / per);
    from = from < 0 ? 0 : from > last ? last : from;
    to = to < 0 ? 0 : to > last ? last : to;
    for (let x = from; x <= to; x++) {
      const got = Math.min(end, (x + 1) * per) - Math.max(start, x * per);
      if (got > 0) tally[x * W + slot] += got;
    }
  }
  return tally;
}

// Each pixel's slot: the one with the most time in it (the lower on a tie), 0 for none.
function winners(tally, px) {
  const W = SPEAKERS + 1;
  const who = new Uint8Array(px);
  for (let x = 0; x < px; x++) {
    let best = 0;
    for (let slot = 1; slot <= SPEAKERS; slot++) if (tally[x * W + slot] > (best ? tally[x * W + best] : 0)) best = slot;
    who[x] = best;
  }
  return who;
}

// The pixels' slots; with everyTurn a part that wins no pixel takes the one at its middle.
// Parts as columns.
function pixelsOf(c, px, per, everyTurn) {
  const who = winners(tallyInto(new Float64Array(px * (SPEAKERS + 1)), c, px, per), px);
  if (everyTurn) {
    const clamp = (x) => Math.max(0, Math.min(px - 1, x));
    for (let k = 0; k < c.n; k++) {
      const start = c.start[k];
      const end = c.end[k];
      const slot = slotOf(c.spk[k]);
      const to = clamp(Math.floor(end / per));
      let won = false;
      for (let x = clamp(Math.floor(start / per)); x <= to && !won; x++) won = who[x] === slot;
      if (!won) who[clamp(Math.floor((start + end) / 2 / per))] = slot;
    }
  }
  return who;
}

function pixels(parts, px, per, everyTurn) {
  const c = { n: parts.length, start: new Float64Array(parts.length), end: new Float64Array(parts.length), spk: [] };
  parts.forEach((p, k) => {
    c.start[k] = p.start;
    c.end[k] = p.end;
    c.spk[k] = p.speaker;
  });
  return Array.from(pixelsOf(c, px, per, everyTurn));
}

// A search's stretches as columns: the closed ones then the open ones.
function searchCols(seeking) {
  const c = stretchCols(seeking.closed);
  return stretchCols(Array.isArray(seeking.open) ? seeking.open : [], c);
}

// The speaker search's bar: the line of the stretches closed so far is kept with the search as its
// pixels' tallies. Stretches that all start where that line ends, or later, only continue it
// (their parts come after its parts, and none of them joins one of its speakers' parts), so a
// report adds its own stretches alone; any others and the line is worked out whole.
function searchLine(seeking, px, per) {
  const closed = seeking.closed;
  let kept = seeking.bar;
  if (kept && (kept.of !== closed || kept.px !== px || kept.per !== per || kept.n > closed.length)) kept = null;
  if (kept && kept.n < closed.length) {
    const more = stretchCols(closed, null, kept.n);
    if (follows(kept, more)) {
      extend(kept, more);
      kept.n = closed.length;
    } else {
      kept = null;
    }
  }
  if (!kept) {
    kept = { of: closed, px, per, n: closed.length, ranks: newRanks(), tally: new Float64Array(px * (SPEAKERS + 1)),
      end: -Infinity, ends: new Map() };
    extend(kept, stretchCols(closed));
  }
  seeking.bar = kept;
  const open = stretchCols(Array.isArray(seeking.open) ? seeking.open : []);
  if (!follows(kept, open)) return pixelsOf(lineOf(searchCols(seeking)), px, per, false);
  const ranks = { who: kept.ranks.who.slice(), small: kept.ranks.small.slice(), rank: new Map(kept.ranks.rank) };
  return winners(tallyInto(kept.tally.slice(), lineOf(open, Infinity, ranks), px, per), px);
}

// Whether stretches only continue the kept line: none starts before its end, and none that
// starts at its end is of a speaker whose stretches reach it.
// Whether stretch i of columns c holds a speaker's time at all.
function spoken(c, i) {
  return !!c.spk[i] && c.end[i] > c.start[i] && Number.isFinite(c.start[i]);
}

function follows(kept, c) {
  for (let i = 0; i < c.n; i++) {
    const start = c.start[i];
    if (!spoken(c, i)) continue;
    if (start < kept.end || (start === kept.end && kept.ends.get(c.spk[i]) === start)) return false;
  }
  return true;
}

function extend(kept, c) {
  tallyInto(kept.tally, lineOf(c, Infinity, kept.ranks), kept.px, kept.per);
  for (let i = 0; i < c.n; i++) {
    const end = c.end[i];
    if (!spoken(c, i)) continue;
    if (end > kept.end) kept.end = end;
    if (!(kept.ends.get(c.spk[i]) >= end)) kept.ends.set(c.spk[i], end);
  }
}

function barPiece(left, width, slot) {
  return `<b style="left: ${left}px; width: ${width}px; background: var(--speaker-bar-${slot})"></b>`;
}

// Drawn in the next frame: drawn here it could change the strip's size within this frame, which
// the web view reports as a resize left undelivered.
const barSoon = onceAFrame(() => drawBar());

new ResizeObserver(() => {
  const w = Math.round($('spk-bar').clientWidth);
  if (w === speakerBar.width) return;
  speakerBar.width = w;
  barSoon();
}).observe($('spk-bar'));

const barDrawn = new WeakMap();   // a bar -> its pieces as drawn, in order

// The pieces into a bar, changing only those that differ from the ones drawn: a run redraws
// the bar at every event, and mostly only its end moves.
function setBar(bar, pieces) {
  const was = barDrawn.get(bar) || [];
  const kids = bar.children;
  barDrawn.set(bar, pieces);
  const n = pieces.length;
  const m = was.length;
  let a = 0;
  let b = 0;
  if (kids.length === m) {
    while (a < n && a < m && pieces[a] === was[a]) a++;
    while (b < n - a && b < m - a && pieces[n - 1 - b] === was[m - 1 - b]) b++;
  }
  if (a === 0 && b === 0) {
    bar.innerHTML = pieces.join('');
    return;
  }
  const next = kids[m - b] || null;
  for (let i = m - b - 1; i >= a; i--) kids[i].remove();
  const html = pieces.slice(a, n - b).join('');
  if (!html) return;
  if (next) next.insertAdjacentHTML('beforebegin', html);
  else bar.insertAdjacentHTML('beforeend', html);
}

function drawBar(f = current()) {
  if (!f || f !== current() || viewName() !== 'work') return;
  speakerBar.speaker = search.who;
  const on = barShown(f);
  $('strip').classList.toggle('spk', on);
  if (!on) return;
  const bar = $('spk-bar');
  bar.setAttribute('role', 'img');
  setBar(bar, f.duration > 0 ? barPieces(f, Math.max(1, speakerBar.width || Math.round(bar.clientWidth))) : []);
}

// The bar's pieces (their markup, in order) for a file of known length across px pixels.
function barPieces(f, px) {
  const len = f.duration;
  if (!(len > 0)) return [];
  const per = len / px;
  const upto = modeOf(f) === 'running' ? (f.done || 0) * len : Infinity;
  const seeking = f.finding;
  const pieces = [];
  if (search.who && !seeking) {
    const slot = slotOf(search.who);
    for (const s of f.segments) {
      if (spkOf(s) !== search.who || !(s.start < upto)) continue;
      const left = s.start / per - 1.5;
      const width = Math.max(3, Math.min(s.end, upto) / per - left);
      pieces.push(barPiece(left.toFixed(1), width.toFixed(1), slot));
    }
    return pieces;
  }
  const line = seeking && upto === Infinity ? searchLine(seeking, px, per)
    : pixelsOf(lineOf(seeking ? searchCols(seeking) : stretchCols(f.segments.filter((s) => spkOf(s) > 0)), upto), px, per, !seeking);
  for (let x = 0; x < px;) {
    const slot = line[x];
    let end = x + 1;
    while (end < px && line[end] === slot) end++;
    if (slot) {
      const inset = end - x > 3 ? 1 : 0;
      pieces.push(barPiece(x + inset, end - x - 2 * inset, slot));
    }
    x = end;
  }
  return pieces;
}

// ---- the Speakers button and the names line ------------------------------------------------------

function spkMenu(f) {
  return !!f && modeOf(f) === 'review' && !spkBusy && !f.hidden && present(f).length > 0;
}

function updateSpeakers(f = current(), review = !!f && modeOf(f) === 'review') {
  if (!f) return;
  const b = $('spk');
  const runningNow = modeOf(f) === 'running';
  const offered = !!(st && st.diarizer) && (runningNow || (review && f.segments.length > 0));
  const list = present(f);
  b.hidden = !offered;
  const pressed = runningNow ? !!(f.diarizing || f.findAfter) : !f.hidden && (list.length > 0 || !!spkBusy);
  const menu = !runningNow && spkMenu(f);
  if (menu) {
    b.setAttribute('aria-haspopup', 'menu');
    b.setAttribute('aria-expanded', String(menuFor === b));
    b.removeAttribute('aria-pressed');
  } else {
    if (menuFor === b) closeMenu();
    b.removeAttribute('aria-haspopup');
    b.removeAttribute('aria-expanded');
    b.setAttribute('aria-pressed', String(pressed));
  }
  b.setAttribute('aria-busy', String(!!spkBusy));
  b.innerHTML = (pressed ? ICON.check : '') + `<span>${esc(t('speakers.switch'))}</span>` + (menu ? ICON.down : '');
  let tipText = '';
  if (!menu) {
    if (runningNow) tipText = t(f.diarizing ? 'speakers.stop' : 'speakers.show');
    else tipText = t(list.length ? 'speakers.show' : 'speakers.find');
  }
  b.title = tipText;

  const chips = $('chips');
  let html = '';
  if (offered && !runningNow && spkShown(f) && prefs.names) {
    list.forEach((n, k) => {
      const name = nameOf(f, n);
      let chip = `<button type="button" class="vs-chip" data-s="${n}" aria-pressed="${n === search.who}"` +
        ` title="${esc(t('speakers.chip_tip'))}" aria-label="${esc(t('speakers.chip_label', { name }))}">` +
        `${markHtml(n)}<span dir="auto">${esc(name)}</span></button>`;
      if (k === list.length - 1 && list.length >= SPEAKERS) {
        chip = `<span class="vs-glue">${chip}<button type="button" class="vs-limit" aria-haspopup="dialog"` +
          ` aria-expanded="false" title="${esc(t('speakers.limit', { n: SPEAKERS }))}">${ICON.info}</button></span>`;
      }
      html += chip;
    });
  }
  chips.innerHTML = html;
  // Hidden when empty, so that its gap does not push the find row out of line with the strip.
  chips.hidden = !html;
  placeFind();
}

// Find speaker n's turns, or let them go when n is the speaker found.
function findWho(f, n) {
  if (!f || f !== current()) return;
  search.who = search.who === n ? 0 : n;
  runFind(true);
  if (search.who) $('find').focus({ preventScroll: true });
}

// The speakers' menu: hide, find one speaker, keep the names under the strip.
function speakersMenu(f, anchor, keys) {
  const list = present(f);
  let html = `<button type="button" class="vs-mi" role="menuitem" data-hide><span>${esc(t('speakers.hide'))}</span></button>` +
    '<div class="vs-menu-sep" aria-hidden="true"></div>';
  for (const n of list) {
    const name = nameOf(f, n);
    html += `<button type="button" class="vs-mi" role="menuitemradio" aria-checked="${n === search.who}" data-s="${n}"` +
      ` aria-label="${esc(t('speakers.chip_label', { name }))}"><span class="vs-mi-who">${markHtml(n)}` +
      `<span dir="auto">${esc(name)}</span></span>${n === search.who ? ICON.check : ''}</button>`;
  }
  if (list.length >= SPEAKERS) html += `<p class="vs-menu-note">${esc(t('speakers.limit_about', { n: SPEAKERS }))}</p>`;
  html += '<div class="vs-menu-sep" aria-hidden="true"></div>' + checkHtml('names', esc(t('speakers.names')));
  openMenu(anchor, keys, html, 'right', (menu) => {
    menu.querySelector('[data-hide]').addEventListener('click', () => {
      closeMenu();
      f.hidden = true;
      spkChanged(f);
    });
    for (const b of menu.querySelectorAll('[data-s]')) {
      b.addEventListener('click', () => {
        closeMenu();
        findWho(f, Number(b.dataset.s));
      });
    }
    const c = menu.querySelector('[data-pref]');
    c.addEventListener('change', () => {
      setPref('names', c.checked);
      spkRefresh(f);
    });
  });
}

$('chips').addEventListener('click', (e) => {
  const f = current();
  const el = e.target instanceof Element ? e.target : null;
  if (!f || !el) return;
  const limit = el.closest('.vs-limit');
  if (limit) {
    const n = SPEAKERS;
    openMenu(limit, fromKeyboard(e), `<p class="vs-pop-head">${esc(t('speakers.limit', { n }))}</p>` +
      `<p class="vs-menu-note">${esc(t('speakers.limit_about', { n }))}</p>`, 'who', (menu) => {
      menu.setAttribute('role', 'dialog');
      menu.setAttribute('aria-label', t('speakers.limit', { n }));
    });
    return;
  }
  const chip = el.closest('.vs-chip');
  if (chip) findWho(f, Number(chip.dataset.s));
});

// ---- the start screen's switch -------------------------------------------------------------------

function readySpkOn() {
  return !!prefs.speakers && !!(st && st.diarizer) && (st.diarizer.have || spkBusy === 'downloading');
}

function updateReadySpk() {
  const line = $('ready-spk-line');
  line.hidden = !(st && st.diarizer);
  const b = $('ready-spk');
  const on = readySpkOn();
  b.setAttribute('aria-pressed', String(on));
  b.setAttribute('aria-busy', String(spkBusy === 'downloading'));
  b.innerHTML = ICON.check + `<span>${esc(t('speakers.switch'))}</span>`;
  b.title = t('ready.speakers_tip');
}

$('ready-spk').addEventListener('click', async () => {
  const on = !readySpkOn();
  if (on && st && st.diarizer && !st.diarizer.have && spkBusy !== 'downloading') {
    if (await askModel($('ready-spk')) !== 'started') return;
  }
  setPref('speakers', on);
  updateReadySpk();
});
