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

// Its icon comes from the style sheet: an inline drawing in each of thousands of rows cost the web
// view a fifth of their style and layout.
function dotBtn(f, i) {
  const label = esc(t('speakers.name_label', { name: nameOf(f, spkOf(f.segments[i])) }));
  return `<button type="button" class="vs-sdot" tabindex="-1" data-seg="${i}" aria-haspopup="menu" aria-expanded="false"` +
    ` aria-label="${label}" title="${label}"></button>`;
}

// Row i's speaker parts for the transcript's row: turn, dot, spk, the name button and the
// sentence's button (bare: without the buttons).
function rowParts(f, i, filling, shownNow = turnsShown(f), bare = false) {
  const spoken = shownNow && spkOf(f.segments[i]) > 0;
  const turn = spoken && turnStarts(f.segments, i) ? i : -1;
  return [turn, spoken, shownNow, turn >= 0 && !bare ? nameBtn(f, i) : '', spoken && !filling && !bare ? dotBtn(f, i) : ''];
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
  // it laid out the page again each time. Kept while the bar is hidden.
  width: 0,
  drawnAt: 0,            // the width the bar was last drawn at
  // Room for lineOf's columns, kept from one drawing to the next: a search redraws the bar at
  // every report, and a long recording's turns fill megabytes.
  room: null,
  drawn: 0,              // bars drawn: one worked out in slices gives way to any drawn meanwhile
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
// `ranks`: the speakers' order of first appearance (`order`, the speakers by rank), when the
// stretches follow others already worked out (it grows).
function newRanks() {
  return { order: [], small: new Int32Array(SPEAKERS * 8 + 1).fill(-1), rank: new Map() };
}

// Parts of one start: the shorter first, then the speaker heard first. The order of the k parts
// in seq.
function tieOrder(MS, ME, MR, k, seq) {
  for (let i = 0; i < k; i++) seq[i] = i;
  for (let i = 0; i + 1 < k;) {
    let j = i + 1;
    while (j < k && MS[j] === MS[i]) j++;
    if (j - i > 1) seq.subarray(i, j).sort((a, b) => ME[a] - ME[b] || MR[a] - MR[b]);
    i = j;
  }
  return seq;
}

// The line of merged parts ({start, end, rank} columns, k of them, in order of start; seq: their
// order, null when it is theirs), the one talking keeping it: a part over it adds only what
// outlasts it. holdEnd: where the line before them ends (-Infinity for none); order: the speakers
// by rank. Into out's columns start, end, spk (and from, the start of the part each comes from,
// when given); their count.
function holdLine(parts, holdEnd, order, out) {
  const { start: MS, end: ME, rank: MR, k, seq } = parts;
  const { start: OS, end: OE, spk: OP, from: OM } = out;
  let n = 0;
  for (let j = 0; j < k; j++) {
    const p = seq ? seq[j] : j;
    let start = MS[p];
    if (start < holdEnd) {
      if (ME[p] <= holdEnd) continue;
      start = holdEnd;
    }
    OS[n] = start;
    OE[n] = ME[p];
    OP[n] = order[MR[p]];
    if (OM) OM[n] = MS[p];
    n++;
    holdEnd = ME[p];
  }
  return n;
}

function lineOf(c, upto = Infinity, ranks = newRanks()) {
  const { S, E, R, MS, ME, MR, order, seq, start: OS, end: OE, spk: OP } = room(c.n);
  const { order: byRank, small, rank } = ranks;
  let m = 0;
  let sorted = true;
  for (let i = 0; i < c.n; i++) {
    const n = c.spk[i];
    const start = c.start[i];
    const end = Math.min(c.end[i], upto);
    if (!n || !(end > start) || !Number.isFinite(start)) continue;
    let r = n < small.length ? small[n] : rank.has(n) ? rank.get(n) : -1;
    if (r < 0) {
      r = byRank.length;
      if (n < small.length) small[n] = r;
      else rank.set(n, r);
      byRank.push(n);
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
  const cur = new Int32Array(byRank.length).fill(-1);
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
  const n = holdLine({ start: MS, end: ME, rank: MR, k, seq: ties ? tieOrder(MS, ME, MR, k, seq) : null }, -Infinity,
    byRank, { start: OS, end: OE, spk: OP, from: null });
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
  const slots = new Uint8Array(px);
  for (let x = 0; x < px; x++) {
    let best = 0;
    for (let slot = 1; slot <= SPEAKERS; slot++) if (tally[x * W + slot] > (best ? tally[x * W + best] : 0)) best = slot;
    slots[x] = best;
  }
  return slots;
}

// The pixels' slots; with everyTurn a part that wins no pixel takes the one at its middle.
// Parts as columns.
function pixelsOf(c, px, per, everyTurn) {
  const slots = winners(tallyInto(new Float64Array(px * (SPEAKERS + 1)), c, px, per), px);
  if (everyTurn) {
    const clamp = (x) => Math.max(0, Math.min(px - 1, x));
    for (let k = 0; k < c.n; k++) {
      const start = c.start[k];
      const end = c.end[k];
      const slot = slotOf(c.spk[k]);
      const to = clamp(Math.floor(end / per));
      let won = false;
      for (let x = clamp(Math.floor(start / per)); x <= to && !won; x++) won = slots[x] === slot;
      if (!won) slots[clamp(Math.floor((start + end) / 2 / per))] = slot;
    }
  }
  return slots;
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
// report adds its own stretches alone. The first report that does not (turns that end out of
// order, a voice still open from before the last turn closed) lays the line out: from then on
// what it was worked out from is kept too, and each report works out again only the line after
// the earliest place its stretches can change (relay), instead of the whole line at every report.
function searchLine(seeking, px, per) {
  const closed = seeking.closed;
  let kept = seeking.bar;
  if (kept && (kept.of !== closed || kept.n > closed.length)) kept = null;
  if (kept && !kept.laid && (kept.px !== px || kept.per !== per)) kept = null;
  if (kept && !kept.laid && kept.n < closed.length) {
    const more = stretchCols(closed, null, kept.n);
    if (follows(kept, more)) {
      extend(kept, more);
      kept.n = closed.length;
    } else {
      kept = laidOut(seeking, px, per);
    }
  }
  if (!kept) {
    kept = { of: closed, px, per, n: closed.length, ranks: newRanks(), tally: new Float64Array(px * (SPEAKERS + 1)),
      end: -Infinity, ends: new Map() };
    extend(kept, stretchCols(closed));
  }
  seeking.bar = kept;
  const list = Array.isArray(seeking.open) ? seeking.open : [];
  if (!kept.laid) {
    const open = stretchCols(list);
    if (follows(kept, open)) {
      const ranks = { order: kept.ranks.order.slice(), small: kept.ranks.small.slice(), rank: new Map(kept.ranks.rank) };
      return winners(tallyInto(kept.tally.slice(), lineOf(open, Infinity, ranks), px, per), px);
    }
    kept = seeking.bar = laidOut(seeking, px, per);
  }
  if (kept.px !== px || kept.per !== per) {
    kept.px = px;
    kept.per = per;
    kept.tally = new Float64Array(px * (SPEAKERS + 1));
    tallyFrom(kept.tally, kept, 0, kept, 0, kept.o);
  }
  if (kept.n < closed.length) {
    kept.want = Math.ceil(closed.length / Math.min(1, Math.max(0.01, seeking.done || 0)));
    relay(kept, added(kept, stretchCols(closed, null, kept.n), kept.ranks), kept.tally, true, kept.ranks.order);
    kept.n = closed.length;
  }
  if (!list.length) return winners(kept.tally, px);
  const ranks = { order: kept.ranks.order.slice(), small: kept.ranks.small.slice(), rank: new Map(kept.ranks.rank) };
  const tally = kept.tally.slice();
  relay(kept, added(kept, stretchCols(list), ranks), tally, false, ranks.order);
  return winners(tally, px);
}

// Whether stretches only continue the kept line: none starts before its end, and none that
// starts at its end is of a speaker whose stretches reach it.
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

// The search's closed stretches laid out for relay: in order of start, their speakers' merged
// parts, the line's parts, and the pixels' tallies.
function laidOut(seeking, px, per) {
  const closed = seeking.closed;
  const kept = {
    laid: true, of: closed, n: 0, want: 0, ranks: newRanks(), last: [], px, per,
    tally: new Float64Array(px * (SPEAKERS + 1)),
    m: 0, S: new Float64Array(1024), E: new Float64Array(1024), R: new Int32Array(1024), PI: new Int32Array(1024),
    k: 0, MS: new Float64Array(1024), ME: new Float64Array(1024), MR: new Int32Array(1024), prev: new Int32Array(1024),
    o: 0, OS: new Float64Array(1024), OE: new Float64Array(1024), OP: new Float64Array(1024), OM: new Float64Array(1024),
  };
  kept.want = Math.ceil(closed.length / Math.min(1, Math.max(0.01, seeking.done || 0)));
  relay(kept, added(kept, stretchCols(closed), kept.ranks), kept.tally, true, kept.ranks.order);
  kept.n = closed.length;
  return kept;
}

// The stretches that hold a speaker's time, with their speakers' ranks (given in order, as lineOf
// gives them), in order of start (on a tie, as they came): columns in kept's room for them, until
// the next call.
function added(kept, c, ranks) {
  const { order: byRank, small, rank } = ranks;
  const n = c.n;
  let room = kept.adding;
  if (!room || room.start.length < n) {
    const cap = Math.max(n, 1024, room ? room.start.length * 2 : 0);
    room = kept.adding = { start: new Float64Array(cap), end: new Float64Array(cap), r: new Int32Array(cap),
      order: new Uint32Array(cap), s2: new Float64Array(cap), e2: new Float64Array(cap), r2: new Int32Array(cap) };
  }
  const { start, end, r } = room;
  let m = 0;
  let sorted = true;
  for (let i = 0; i < n; i++) {
    const sp = c.spk[i];
    if (!spoken(c, i)) continue;
    let k = sp < small.length ? small[sp] : rank.has(sp) ? rank.get(sp) : -1;
    if (k < 0) {
      k = byRank.length;
      if (sp < small.length) small[sp] = k;
      else rank.set(sp, k);
      byRank.push(sp);
    }
    if (m && c.start[i] < start[m - 1]) sorted = false;
    start[m] = c.start[i];
    end[m] = c.end[i];
    r[m] = k;
    m++;
  }
  if (sorted) return { n: m, start, end, r };
  const { order, s2, e2, r2 } = room;
  for (let i = 0; i < m; i++) order[i] = i;
  order.subarray(0, m).sort((a, b) => start[a] - start[b] || a - b);
  for (let i = 0; i < m; i++) {
    s2[i] = start[order[i]];
    e2[i] = end[order[i]];
    r2[i] = r[order[i]];
  }
  return { n: m, start: s2, end: e2, r: r2 };
}

// Whether stretch i of columns c holds a speaker's time at all.
function spoken(c, i) {
  return !!c.spk[i] && c.end[i] > c.start[i] && Number.isFinite(c.start[i]);
}

// The first of n sorted values at or after v.
function firstFrom(a, n, v) {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid] < v) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Values 0..n of v into a from `at`, a grown (room for `want` at least: each growth copies all)
// when they do not fit; a's values before `at` are kept.
function keepAt(a, v, at, n, want) {
  let b = a;
  if (a.length < at + n) {
    b = new a.constructor(Math.max(at + n, a.length * 2, want));
    b.set(a.subarray(0, at));
  }
  b.set(v.subarray(0, n), at);
  return b;
}

// Room for a relaying of `n` stretches, kept from one report to the next: new arrays at each
// report cost more than the work on them.
function scratch(kept, n) {
  let sc = kept.scratch;
  if (!sc || sc.TS.length < n) {
    const cap = Math.max(n, 1024, sc ? sc.TS.length * 2 : 0);
    sc = kept.scratch = {
      TS: new Float64Array(cap), TE: new Float64Array(cap), TR: new Int32Array(cap), TP: new Int32Array(cap),
      NS: new Float64Array(cap), NE: new Float64Array(cap), NR: new Int32Array(cap), NP: new Int32Array(cap),
      LS: new Float64Array(cap), LE: new Float64Array(cap), LP: new Float64Array(cap), LM: new Float64Array(cap),
      seq: new Uint32Array(cap),
    };
  }
  return sc;
}

// The kept line with the stretches `add` (columns from added) laid in: the line's parts from the
// first one they can change are worked out again and the tallies of the pixels from there.
// commit: the stretches become part of what is kept; else only `tally` takes them in.
function relay(kept, add, tally, commit, byRank) {
  if (!add.n) return;
  const { S, E, R, PI, MS, ME, prev, OE, OM } = kept;
  // Where the line can first change.
  let from = Infinity;
  for (let i = 0; i < add.n; i++) {
    const s = add.start[i];
    let p = add.r[i] < kept.last.length ? kept.last[add.r[i]] : -1;
    while (p >= 0 && MS[p] > s) p = prev[p];
    const at = p >= 0 && ME[p] >= s ? MS[p] : s;
    if (at < from) from = at;
  }
  const j0 = firstFrom(S, kept.m, from);
  const p0 = firstFrom(MS, kept.k, from);
  const cut = firstFrom(OM, kept.o, from);
  // The stretches from there in order of start, those kept first on a tie.
  const tail = kept.m - j0 + add.n;
  const { TS, TE, TR, TP, NS, NE, NR, NP, LS, LE, LP, LM, seq } = scratch(kept, tail);
  for (let a = j0, b = 0, t = 0; t < tail; t++) {
    if (b >= add.n || (a < kept.m && S[a] <= add.start[b])) {
      TS[t] = S[a];
      TE[t] = E[a];
      TR[t] = R[a];
      TP[t] = MS[PI[a]] < from ? PI[a] : -1;
      a++;
    } else {
      TS[t] = add.start[b];
      TE[t] = add.end[b];
      TR[t] = add.r[b];
      TP[t] = -1;
      b++;
    }
  }
  // Each speaker's last part before there.
  const ranks = Math.max(kept.last.length, byRank.length);
  const last = new Int32Array(ranks).fill(-1);
  for (let r = 0; r < kept.last.length; r++) {
    let p = kept.last[r];
    while (p >= p0) p = prev[p];
    last[r] = p;
  }
  // The parts from there, merged per speaker; a stretch of a part that stays is left in it.
  const cur = new Int32Array(ranks).fill(-1);
  let k = 0;
  let ties = false;
  for (let t = 0; t < tail; t++) {
    if (TP[t] >= 0) continue;
    const r = TR[t];
    const at = cur[r];
    if (at >= 0 && TS[t] <= NE[at]) {
      if (TE[t] > NE[at]) NE[at] = TE[t];
    } else {
      if (k && TS[t] === NS[k - 1]) ties = true;
      NS[k] = TS[t];
      NE[k] = TE[t];
      NR[k] = r;
      NP[k] = last[r];
      last[r] = p0 + k;
      cur[r] = k++;
    }
    TP[t] = p0 + cur[r];
  }
  // The line's parts from there, the one talking keeping it.
  const n = holdLine({ start: NS, end: NE, rank: NR, k, seq: ties ? tieOrder(NS, NE, NR, k, seq) : null },
    cut > 0 ? OE[cut - 1] : -Infinity, byRank, { start: LS, end: LE, spk: LP, from: LM });
  // The pixels from the first the line's new parts can reach, tallied again in the line's order.
  const W = SPEAKERS + 1;
  const x0 = cut > 0 ? pixelAt(OE[cut - 1], kept.px, kept.per) : 0;
  tally.fill(0, x0 * W);
  let k0 = cut;
  while (k0 > 0 && pixelAt(OE[k0 - 1], kept.px, kept.per) >= x0) k0--;
  tallyFrom(tally, kept, x0, { OS: kept.OS, OE, OP: kept.OP }, k0, cut);
  tallyFrom(tally, kept, x0, { OS: LS, OE: LE, OP: LP }, 0, n);
  if (!commit) return;
  const m = j0 + tail;
  const w = kept.want;
  kept.S = keepAt(kept.S, TS, j0, tail, w);
  kept.E = keepAt(kept.E, TE, j0, tail, w);
  kept.R = keepAt(kept.R, TR, j0, tail, w);
  kept.PI = keepAt(kept.PI, TP, j0, tail, w);
  kept.MS = keepAt(kept.MS, NS, p0, k, w);
  kept.ME = keepAt(kept.ME, NE, p0, k, w);
  kept.MR = keepAt(kept.MR, NR, p0, k, w);
  kept.prev = keepAt(kept.prev, NP, p0, k, w);
  kept.OS = keepAt(kept.OS, LS, cut, n, w);
  kept.OE = keepAt(kept.OE, LE, cut, n, w);
  kept.OP = keepAt(kept.OP, LP, cut, n, w);
  kept.OM = keepAt(kept.OM, LM, cut, n, w);
  kept.m = m;
  kept.k = p0 + k;
  kept.o = cut + n;
  kept.last = Array.from(last);
}

function pixelAt(v, px, per) {
  const x = Math.floor(v / per);
  return x < 0 ? 0 : x > px - 1 ? px - 1 : x;
}

// Adds the time of line parts from..to in each of their pixels from x0 on to their slots' tallies,
// as tallyInto does.
function tallyFrom(tally, kept, x0, c, from, to) {
  const { px, per } = kept;
  const W = SPEAKERS + 1;
  for (let k = from; k < to; k++) {
    const start = c.OS[k];
    const end = c.OE[k];
    const slot = slotOf(c.OP[k]);
    const a = Math.max(x0, pixelAt(start, px, per));
    const b = pixelAt(end, px, per);
    for (let x = a; x <= b; x++) {
      const got = Math.min(end, (x + 1) * per) - Math.max(start, x * per);
      if (got > 0) tally[x * W + slot] += got;
    }
  }
}

function barPiece(left, width, slot) {
  return `<b style="left: ${left}px; width: ${width}px; background: var(--speaker-bar-${slot})"></b>`;
}

// Drawn in the next frame: drawn here it could change the strip's size within this frame, which
// the web view reports as a resize left undelivered.
const barSoon = onceAFrame(() => drawBar());

// A bar hidden keeps its width, and one shown at the width it was drawn at, or not drawn yet, is not
// drawn here: each screen of a transcript drew its bar a second time in its first frame, as the bar
// came back, and the first screen before the bar's own drawing.
new ResizeObserver(() => {
  const w = Math.round($('spk-bar').clientWidth);
  if (!w || w === speakerBar.width) return;
  speakerBar.width = w;
  if (speakerBar.drawnAt && w !== speakerBar.drawnAt) barSoon();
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

function drawBar(f = current(), pieces = barPieces) {
  if (!f || f !== current() || viewName() !== 'work') return;
  speakerBar.speaker = search.who;
  speakerBar.drawn++;
  const on = barShown(f);
  $('strip').classList.toggle('spk', on);
  if (!on) return;
  const bar = $('spk-bar');
  bar.setAttribute('role', 'img');
  speakerBar.drawnAt = barWidth();
  setBar(bar, f.duration > 0 ? pieces(f, speakerBar.drawnAt) : []);
}

function barWidth() {
  return Math.max(1, speakerBar.width || Math.round($('spk-bar').clientWidth));
}

// The bar of a finished transcript's turns worked out a step a task (their columns, the line, its
// pixels), each giving way to input and frames, and drawn at the end unless a bar was drawn
// meanwhile: on the worst case (17,671 rows) the three in the task of the work screen's waveform
// took 23-44 ms at load 15-30, 167 ms once at load 33. The bar stands empty until then.
function drawBarInSlices(f) {
  if (modeOf(f) !== 'review' || !barShown(f) || search.who || f.finding || !(f.duration > 0)) {
    drawBar(f);
    return;
  }
  drawBar(f, () => []);
  const drawn = speakerBar.drawn;
  const segs = f.segments;
  const still = () => speakerBar.drawn === drawn && f === current() && f.segments === segs && viewName() === 'work';
  const step = () => new Promise((resolve) => nextTask(resolve));
  counted(async () => {
    await step();
    if (!still()) return;
    const cols = turnCols(segs);
    await step();
    if (!still()) return;
    // Copied out of the room lineOf shares with the search, which may run before the next step.
    const c = lineOf(cols);
    const line = { n: c.n, start: c.start.slice(0, c.n), end: c.end.slice(0, c.n), spk: c.spk.slice(0, c.n) };
    await step();
    if (still()) drawBar(f, (_, px) => linePieces(pixelsOf(line, px, f.duration / px, true), px));
  });
}

// The columns of the turns of the segments given a speaker.
function turnCols(segs) {
  return stretchCols(segs.filter((s) => spkOf(s) > 0));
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
    : pixelsOf(lineOf(seeking ? searchCols(seeking) : turnCols(f.segments), upto), px, per, !seeking);
  return linePieces(line, px);
}

// The pieces of a bar whose pixels have the slots of `line`.
function linePieces(line, px) {
  const pieces = [];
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
