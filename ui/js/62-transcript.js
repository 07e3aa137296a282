// The transcript view: a file's segments as rows in the work screen's transcript. A finished
// transcript's rows come in blocks that the web view lays out and paints only near sight. Only
// the blocks near sight hold rows when it is drawn: a block far from it is empty, at its guessed
// height, until it comes near, a row of it is asked for, or the idle work fills it, since the web
// view works out the style of every row put into the page, seen or not. A block filled late
// holds its rows bare (name and text alone) until they come near. Blocks are
// measured as they come near, and in idle time around the reader's place; a filling transcript's
// end is followed while the reader stays at its foot, and a finished one's foot kept while the
// blocks near it take their sizes; the reader's place is kept across a redraw.
//
// The rest of the page meets it through `transcriptView` alone:
//   draw(f, mode, whole)    the rows near sight drawn for the work screen's mode, and the message
//   finish(f)               the filling transcript ended: its rows kept and drawn as finished,
//                           false when it is to be drawn afresh
//   append(f, segs)         rows of segments just added while the file is transcribed
//   following()             the reader follows the end of the filling transcript
//   clear()                 the rows let go of before the rest of the screen is built
//   wholeRows(f, mode, top) which rows a drawing draws whole: those around the reader's place, or
//                           at the top (top), the place then not read
//   prepare()               the idle work, started again when the reader's place may have moved
//   searching(on)           a search is under way: the idle work waits until its marks are drawn
//   showOnly(shown)         the rows of the set `shown` shown alone (Only matches), null for all
//   count()                 the rows of the transcript
//   row(i)                  row i, a write: its block filled first if empty and drawn as Only
//                           matches has it, the row perhaps bare
//   place(i)                row i's top and bottom on the screen, and whether it is hidden: a read
//   inSightRows()           the rows shown in sight, with their tops: a read
//   filled(k)               whether block k holds its rows
//   blocks(), blocksWithin(by), rowsWithin(by)   reads of places
//   fillWithin(by)          the blocks within reach filled with their rows
//   renamed()               the speakers' names changed: the rows drawn that show one drawn again,
//                           those in sight now and the others as they come within reach
//   mark(rows, turns)       the search changed: the rows whose marks changed, the rows whose turn's
//                           name is a match (a speaker found); drawn as they come within reach
//   currentMatch(h)         the current match {i, hi} (null for none) lit; the element to bring into sight
//   drawRow(i, words)       row i drawn whole, as the search has it, with words its words'
//                           elements too (a write)
//   markNear(now)           the rows in sight drawn so now (or in the frame), those within reach after it
//   playAt(i, k), playhead()   the playhead put on row i's word k (-1 for none); the row and word drawn
//   wordSpans(s), named(html)   a row's words, a name's markup
//   inSight(el), centre(el, smooth, key, still), placeOf(row or index, stays), toPlace(f, place)
//   centredStill(key)       a read before a task's writes: whether what was last centred for `key`
//                           has not moved since, and the rows in sight then
//   skipped(b), state       read by the page's tests and benchmark; only the view writes state

const transcriptView = (() => {
  const state = {
    file: null,             // the file whose rows the transcript holds
    review: false,          // they are drawn finished, for reading and playing (not filling)
    drawings: 0,            // transcripts drawn: work on one drawn before stops
    // The rows and blocks drawn, in order; kept as lists because a live collection walked the
    // transcript's elements from its start again after every change.
    rows: null,
    blocks: null,
    groups: null,
    count: 0,               // the rows of the transcript drawn
    only: null,             // Only matches: {on, lead}, the rows on(i) accepts shown alone
    // The blocks not yet drawn as Only matches has them (or with every row, once it is off), and
    // the order the far ones go in, nearest the reader's place first.
    onlyLeft: new Set(),
    onlyOrder: [],
    onlyAt: 0,
    onlyQueued: false,
    empty: new Set(),       // blocks not yet filled with their rows
    bare: new Set(),        // rows drawn bare, for now
    renamed: new Set(),     // rows drawn whole before their speaker's name changed
    turns: false,           // the speakers' turns are drawn
    timeChars: 0,           // the characters of a row's time the transcript is drawn for
    liveRow: null,          // the newest row while the transcript fills
    sizes: new WeakMap(),   // block -> its height as last seen: a block drawn again keeps it
    grownAtFoot: new WeakSet(),  // blocks that grew by rows added at their foot
    // The transcript's scroll height as the last frame laid it out (Infinity: not known): a
    // reader's scroll to the foot is told by it when blocks grew below before its event came.
    extent: Infinity,
    // The page set the blocks' sizes itself (drawn anew, Only matches) since the observer last
    // reported: its next report, which the page makes sure of in the next frame, takes them and
    // moves no view (see placedByPage).
    placedByPage: false,
    measured: new WeakSet(),     // blocks laid out once by the page at measuredWidth
    measuredWidth: -1,
    // The search's marks: the rows drawn otherwise than the search has them (also those drawn
    // bare), the rows drawn with marks, the rows whose turn's name is a match, the current match.
    stale: new Set(),
    marked: [],
    foundTurns: new Set(),
    namesMarked: false,
    hit: null,
    reachWaits: false,      // the rows within reach wait for the frame after a key; it draws the rows in sight
    nearQueued: false,
    stirred: false,         // the reader scrolled, typed, pressed or resized since the idle work last looked
    searching: false,       // a search is under way, its marks not yet drawn
    keyed: null,            // the place a key that scrolls the transcript found, until the view moves from it
    warming: null,          // the file whose search is being warmed
    warmed: null,           // {f, drawing}: the transcript whose search was warmed
    preparing: null,        // the idle work going on: {f, drawing}; null for none
    // The rows changed in this task: {atFoot}, whether the view stood at the foot before the
    // first change; the view is put back at the task's end (see keepView). null for none.
    viewTask: null,
    // Where the view stands, one mode at a time:
    //   free       where the reader put it: blocks above that take new sizes keep the rows in sight
    //   following  at the end of a filling transcript, which it follows as rows come
    //   foot       at the foot of a finished transcript, kept there as blocks take their sizes
    //   held       a row the page brought into sight, kept `top` below the box's top until the
    //              view is moved by anyone else
    //   gliding    a smooth scroll under way to `target`, until the view reaches it, the web
    //              view ends it, or the reader scrolls
    //   edge       Home or End pressed (`end`): the web view's glide it starts is taken to the edge
    // at: the scroll position the mode was last read or set at, or the page last set: a scroll
    // event there is no reader's.
    view: { mode: 'following', row: null, top: 0, at: -1 },
    // What the page last centred and held: {key, row, top, height, width, boxH, held, at}.
    centred: null,
    // The playhead's row and word as drawn, which playback places.
    play: { row: null, word: null },
    pressTouch: false,      // the press on the transcript was a touch, while text was selected
    pressSelected: false,
  };

  const tr = $('transcript');
  const AT_END = 48;        // a reader this close to the transcript's foot follows its end

  function atEnd() {
    return tr.scrollHeight - tr.scrollTop - tr.clientHeight <= AT_END;
  }

  // The scroll position read only when not given: after a write it lays the page out.
  function setView(mode, more = {}) {
    state.view = Object.assign({ mode, row: null, top: 0, at: 'at' in more ? more.at : tr.scrollTop }, more);
  }

  // A smooth scroll is under way: a scroll set meanwhile would end it.
  function gliding() {
    return state.view.mode === 'gliding';
  }

  // The glide ends where it was going (or as near as the transcript, grown shorter, lets it).
  function glided() {
    const v = state.view;
    if (v.mode === 'gliding' && Math.abs(tr.scrollTop - Math.min(v.target, tr.scrollHeight - tr.clientHeight)) < 1) {
      setView('free');
    }
  }

  // ---- rows ------------------------------------------------------------------------------------

  // The words of a segment found in its text, in order: [{k, a, b}], k the word's index. A word
  // is sought from where the previous one found ended; one not found is left out.
  const spansOf = new WeakMap();   // segment record -> {text, words, spans}: a search finds them once

  function wordSpans(s) {
    const kept = spansOf.get(s);
    if (kept && kept.text === s.text && kept.words === s.words) return kept.spans;
    const spans = findSpans(s);
    spansOf.set(s, { text: s.text, words: s.words, spans });
    return spans;
  }

  function findSpans(s) {
    const text = String(s.text || '');
    const out = [];
    let from = 0;
    const list = Array.isArray(s.words) ? s.words : [];
    for (let k = 0; k < list.length; k++) {
      const w = String((list[k] && list[k].text) || '').trim();
      if (!w) continue;
      const a = text.indexOf(w, from);
      if (a < 0) continue;
      out.push({ k, a, b: a + w.length });
      from = a + w.length;
    }
    return out;
  }

  // A row's text with the search's marks, and with words its words each in an element of its own.
  // Only rows that underline a word have them (the playhead's, the newest while the transcript
  // fills): an element a word made every row cost the web view two to three times the style and
  // layout of its text.
  function textHtml(s, i, words = false) {
    const text = String(s.text || '');
    words = words ? wordSpans(s) : [];
    const hits = matchesIn(s);
    const cuts = new Set([0, text.length]);
    for (const w of words) cuts.add(w.a).add(w.b);
    for (const m of hits) cuts.add(m[0]).add(m[1]);
    const at = [...cuts].sort((x, y) => x - y);
    let html = '';
    let open = -1;
    let wi = 0;
    let mi = 0;
    for (let c = 0; c + 1 < at.length; c++) {
      const p = at[c];
      const q = at[c + 1];
      while (wi < words.length && words[wi].b <= p) wi++;
      while (mi < hits.length && hits[mi][1] <= p) mi++;
      const w = wi < words.length && words[wi].a <= p ? words[wi].k : -1;
      if (w !== open) {
        if (open >= 0) html += '</span>';
        if (w >= 0) html += `<span data-w="${w}">`;
        open = w;
      }
      const piece = esc(text.slice(p, q));
      const m = mi < hits.length && hits[mi][0] <= p ? hits[mi] : null;
      if (m) {
        html += `<mark class="vs-hit" data-hit="${i}.${mi}"` + (m[0] === p ? ` data-at="${p}"` : '') +
          (m[1] === q ? ` data-end="${q}"` : '') + `>${piece}</mark>`;
      } else {
        html += piece;
      }
    }
    if (open >= 0) html += '</span>';
    return html;
  }

  // One row. filling: the transcript fills in; turn: the row's index where it starts a turn
  // whose name shows, else -1; dot: the sentence's speaker button; spk: the turn line. bare: the
  // row's time, name and text alone, without buttons, words or marks, until it comes near sight.
  function segHtml(f, s, i, filling, turn = -1, dot = false, spk = false, name = '', dotHtml = '', bare = false) {
    // Its place in the whole, for assistive technology, which meets only the rows drawn: a
    // filling transcript's size is not known yet.
    let attrs = `class="vs-seg${turn >= 0 && i > 0 ? ' vs-turn' : ''}" data-i="${i}" data-t="${esc(String(s.start))}"` +
      ` role="listitem" aria-posinset="${i + 1}" aria-setsize="${filling ? -1 : f.segments.length}"`;
    const n = spkOf(s);
    if (n && (spk || dot)) {
      // The slot's colour comes from the style sheet: a style of its own on each of thousands of
      // rows made every row and all inside it cost a style resolution of their own.
      attrs += ` data-slot="${slotOf(n)}"`;
      if (spk) {
        const segs = f.segments;
        attrs += ` data-spk="${n}"`;
        if (i === 0 || turn >= 0) attrs += ' data-first';
        if (i === segs.length - 1 || spkOf(segs[i + 1]) !== n) attrs += ' data-last';
      } else {
        attrs += ' data-dot';
      }
    }
    if (bare) {
      // Its time, and a button where the sentence's speaker button stands, apart from its text as
      // the whole row's are: a selection across it copies the same text, line breaks and all.
      const named = turn >= 0 ? `<b class="vs-bare-name">${esc(nameOf(f, n))}:</b> ` : '';
      const mark = dot ? '<button type="button" disabled aria-hidden="true"></button>' : '';
      return `<div ${attrs.replace('"vs-seg', '"vs-seg is-bare')}><div class="vs-bare-t"><span>${esc(tc(s.start, f))}</span>` +
        `${mark}</div><p>${named}${esc(String(s.text || ''))}</p></div>`;
    }
    return `<div ${attrs}>${segInner(f, s, i, filling, name, dotHtml)}</div>`;
  }

  function segInner(f, s, i, filling, name, dotHtml, words = false) {
    const time = tc(s.start, f);
    const label = esc(t('seg.play_from', { time }));
    // A filling transcript's time plays nothing; marked on the row's own button, not on the
    // transcript, so that the run's end restyles the rows it draws again alone.
    const own = filling ? ' data-live' : ` title="${esc(t('seg.play_here'))}"`;
    return `<div class="vs-seg-times"><button type="button" class="vs-seg-t" tabindex="-1"` +
      ` aria-label="${label}"${own}>${esc(time)}</button>${dotHtml}</div><p>${named(name)}${textHtml(s, i, words)}</p>`;
  }

  // A turn's name and the space after it: apart on the screen, so apart in a selection copied.
  function named(html) {
    return html ? html + ' ' : '';
  }

  // The rows of a file from index `from` up to `to`, with their speakers' names, marks and turn
  // lines; whole(i) false: row i drawn bare for now. With `whole` given the rows come in blocks,
  // GROUP blocks to a group, and a block none of whose rows is whole is left empty (noted in
  // `empty`).
  function rowsHtml(f, filling, from = 0, whole = null, sizes = [], to = f.segments.length, empty = null) {
    if (!whole) {
      const shownNow = turnsShown(f);
      let html = '';
      for (let i = from; i < to; i++) html += rowHtml(f, i, filling, shownNow, false);
      return html;
    }
    const gs = [];
    let inner = '';
    let height = 0;
    let some = false;
    for (const [k, block, h, drawn] of blocksHtml(f, filling, from, whole, sizes, to, empty)) {
      inner += block;
      height += h;
      some = some || drawn;
      if ((k + 1) % GROUP === 0 || (k + 1) * BLOCK >= to) {
        gs.push([inner, height, some]);
        inner = '';
        height = 0;
        some = false;
      }
    }
    // A group away from the rows drawn is held at its size from the start, asleep: its blocks (all
    // empty) take no part in style and layout until it is let go (the worst case's 1,105 blocks were
    // about 20 ms of the first frame). The first frame lets go of those that turn out near sight.
    const near = (g) => !empty || [g - 1, g, g + 1].some((j) => j >= 0 && j < gs.length && gs[j][2]);
    return gs.map(([markup, h], g) => groupHtml(markup, near(g) ? -1 : h)).join('');
  }

  // The blocks of rows from `from` (a block's first row) up to `to`: [k, its markup, its height,
  // whether it holds rows].
  function blocksHtml(f, filling, from, whole, sizes, to, empty) {
    const out = [];
    // No rows (a stored transcript on its way): no read of the width, which would lay the screen
    // out in the task that shows it (11-18 ms of opening the worst case).
    if (from >= to) return out;
    const shownNow = turnsShown(f);
    const [lineW, narrow] = lineWidth(f);
    const nameLen = nameLengths(f);
    for (let i = from; i < to; i += BLOCK) {
      const k = i / BLOCK;
      const end = Math.min(to, i + BLOCK);
      const h = sizes[k] || blockGuess(f, i, end, lineW, narrow, shownNow, null, nameLen);
      let some = whole === ALL_WHOLE || !empty;
      for (let j = i; j < end && !some; j++) some = whole(j);
      // An empty block keeps its height should it come into sight before it is filled.
      let html = `<div class="vs-blk" style="contain-intrinsic-size: auto none auto ${h}px${some ? '' : `; min-height: ${h}px`}">`;
      if (some) {
        for (let j = i; j < end; j++) html += rowHtml(f, j, filling, shownNow, !whole(j));
      } else {
        empty.add(k);
      }
      out.push([k, html + '</div>', h, some]);
    }
    return out;
  }

  // A group, held asleep at `held` px when that is given.
  function groupHtml(blocksMarkup, held = -1) {
    if (held >= 0) return `<div class="vs-grp is-held is-asleep" style="height: ${held}px">${blocksMarkup}</div>`;
    return `<div class="vs-grp">${blocksMarkup}</div>`;
  }

  function rowHtml(f, i, filling, shownNow, bare) {
    return segHtml(f, f.segments[i], i, filling, ...rowParts(f, i, filling, shownNow, bare), bare);
  }

  // Block k, empty, filled with its rows drawn bare: they are drawn whole, and as the search and
  // Only matches have them, as they come near or are asked for.
  function fill(k) {
    if (!state.empty.delete(k)) return;
    keepView();
    const f = state.file;
    const b = blocks()[k];
    loosen(b);
    const from = k * BLOCK;
    const to = Math.min(state.count, f.segments.length, from + BLOCK);
    const shownNow = turnsShown(f);
    let html = '';
    for (let i = from; i < to; i++) html += rowHtml(f, i, false, shownNow, true);
    b.innerHTML = html;
    b.style.minHeight = '';
    const list = rows();
    let el = b.firstElementChild;
    for (let i = from; i < to; i++, el = el.nextElementSibling) {
      list[i] = el;
      state.bare.add(i);
    }
    if (state.only) showRows(k);
    for (let i = from; i < to; i++) {
      state.stale.add(i);
      state.marked[i] = false;
    }
    // Drawn as Only matches has it.
    state.onlyLeft.delete(k);
  }

  function filled(k) {
    return !state.empty.has(k);
  }

  // Row i, drawn bare or with a name since changed, drawn whole (with its words' elements);
  // false when it was neither.
  function makeWhole(f, i, row, words) {
    const bare = state.bare.delete(i);
    if (!state.renamed.delete(i) && !bare) return false;
    keepView();
    // Only matches may have lent the row its turn's name: lent again, as it now stands.
    const lent = row.querySelector('.vs-lent');
    const [, , , name, dotHtml] = rowParts(f, i, false);
    row.innerHTML = segInner(f, f.segments[i], i, false, name, dotHtml, words);
    if (bare) row.classList.remove('is-bare');
    if (lent) lendName(f, i, row);
    return true;
  }

  function tookText(s) {
    if (s < 60) return t('time.seconds', { s: num(s, s < 10 ? 2 : 1) });
    return clock(s);
  }

  function statsHtml(f) {
    if (!(f.took > 0) || !f.segments.length) return '';
    const text = f.transcribed > 0
      ? t('stats.transcribed', { time: tookText(f.transcribed), pace: realTime(f.duration || 0, f.transcribed) })
      : t('stats.took', { time: tookText(f.took) });
    return `<p class="vs-stats">${esc(text)}</p>`;
  }

  // Every row drawn by its index, null for one whose block is empty: the view's own; the rest of
  // the page reaches a row through row(i) and place(i).
  function rows() {
    if (!state.rows) {
      const drawn = Array.from(tr.getElementsByClassName('vs-seg'));
      if (state.empty.size) {
        state.rows = new Array(state.count).fill(null);
        for (const el of drawn) state.rows[Number(el.dataset.i)] = el;
      } else {
        state.rows = drawn;
      }
    }
    return state.rows;
  }

  function blocks() {
    if (!state.blocks) state.blocks = Array.from(tr.getElementsByClassName('vs-blk'));
    return state.blocks;
  }

  // The groups of blocks, in order: group g holds blocks g * GROUP on.
  function groups() {
    if (!state.groups) state.groups = Array.from(tr.getElementsByClassName('vs-grp'));
    return state.groups;
  }

  function row(i) {
    if (i >= 0 && i < state.count) {
      fill(Math.floor(i / BLOCK));
      onlyBlock(Math.floor(i / BLOCK));
    }
    return rows()[i] || null;
  }

  function count() {
    return state.count;
  }

  // Row i's time as drawn, its top and bottom on the screen, and whether Only matches hides it.
  // A row of a block not yet filled takes its share of the block's size, as its rows' guesses
  // share it: nothing is drawn to read it. (An edit reads the rows as drawn before its change.)
  function place(i) {
    const el = rows()[i];
    if (el) {
      const r = el.getBoundingClientRect();
      return { t: Number(el.dataset.t), top: r.top, bottom: r.bottom, hidden: el.hidden };
    }
    const f = state.file;
    const k = Math.floor(i / BLOCK);
    const r = boxOf(blocks()[k]);
    const from = k * BLOCK;
    // Segments taken away by an edit not yet drawn: none of them shows.
    if (i >= f.segments.length) return { t: Infinity, top: r.bottom, bottom: r.bottom, hidden: true };
    const [lineW, narrow] = lineWidth(f);
    const shown = turnsShown(f);
    const on = state.only && state.only.on;
    const guess = (a, b) => blockGuess(f, a, b, lineW, narrow, shown, on);
    const scale = r.height / Math.max(1, guess(from, Math.min(state.count, f.segments.length, from + BLOCK)));
    const top = r.top + guess(from, i) * scale;
    return { t: f.segments[i].start, top, bottom: top + guess(i, i + 1) * scale, hidden: !!on && !on(i) };
  }

  function rowsChanged() {
    state.rows = null;
    state.blocks = null;
    state.groups = null;
  }

  function clear() {
    tr.replaceChildren();
    state.empty.clear();
    state.count = 0;
    forgetOnly();
    state.review = false;
    rowsChanged();
  }

  // ---- blocks ----------------------------------------------------------------------------------

  // A block not yet drawn takes a height guessed from its text. The row's measures are the style
  // sheet's; CHAR_W, the mean advance of the transcript's font (Archivo at 17 px) over English
  // text, is a guess: the font is a web font that may not be loaded when the first transcript is
  // drawn, and a guess only sets where the blocks far from sight begin until they come near and
  // are measured.
  // Rows a block. The idle work lays a block out whole in one task: one of 32 rows of real speech
  // took 30-56 ms there, idle, one of 16 18-27 ms.
  const BLOCK = 16;
  // Blocks a group. A group far from sight is held at its size (size and layout containment), so
  // that a layout walks the groups and the blocks of the groups near sight, not every block: a far
  // block's change laid out in 5-10 ms with the 549 blocks of 17,568 rows at load 50-80, 1 ms in
  // groups. The page lets a group go before it changes a block of it.
  const GROUP = 24;
  const CHAR_W = 8.1;
  const LINE_H = 17 * 1.6;  // a line of a row's text
  const ROW_MAX = 716;      // a row's greatest width
  const ROW_PAD = 16;       // a row's padding at either side
  const TIME_CHAR_W = 7.8;  // a character of the times' column
  const GUTTER = 46;        // between the times and the text
  const NARROW = 620;       // under this width the time stands over the text
  const ROW_PAD_Y = 12;     // a row's padding above and below
  const NARROW_TIME = 20;   // the time's line over the text
  const TURN_GAP = 16;      // the margin over a turn

  // The length of each speaker's name, read once for all the blocks guessed at a time: half the
  // worst case's 17,671 rows start a turn, and a name read for each made the guesses over all
  // its rows 11-24 ms of its drawing's task (1-10 ms so).
  function nameLengths(f) {
    const lens = [];
    return (n) => {
      if (lens[n] === undefined) lens[n] = nameOf(f, n).length;
      return lens[n];
    };
  }

  function blockGuess(f, from, to, lineW, narrow, shown, on = null, nameLen = nameLengths(f)) {
    const segs = f.segments;
    let h = 0;
    for (let i = from; i < to; i++) {
      if (on && !on(i)) continue;
      const s = segs[i];
      // With Only matches a run's first row takes its turn's name, and a gap over it after the first.
      const turn = shown && (on ? !!spkOf(s) && (i === 0 || !on(i - 1)) : turnStarts(segs, i));
      const chars = String(s.text || '').length + (turn ? nameLen(spkOf(s)) + 2 : 0);
      h += ROW_PAD_Y + LINE_H * Math.max(1, Math.ceil((chars * CHAR_W) / lineW));
      if (narrow) h += NARROW_TIME;
      if (i > 0 && (on ? i === 0 || !on(i - 1) : turn)) h += TURN_GAP;
    }
    return Math.round(h);
  }

  function lineWidth(f) {
    const width = tr.clientWidth;
    const narrow = width < NARROW;
    return [Math.max(100, Math.min(width, ROW_MAX) - ROW_PAD * 2 - (narrow ? 0 : timeChars(f) * TIME_CHAR_W + GUTTER)), narrow];
  }

  // Block k's rows drawn with those `on` accepts shown alone (Only matches), or all again (on
  // null): vs-from and vs-to at the ends of a run of shown rows, vs-lead on the first of all
  // (`lead`) and vs-gap at the start of each later run, and the name lent to a run that begins
  // inside a turn. A block not yet filled is drawn so when it is.
  const RUN_MARKS = ['vs-from', 'vs-lead', 'vs-gap', 'vs-to'];

  // Only matches is drawn a block of rows at a time, since each row hidden or shown costs the web
  // view a style of its own (seconds for a long transcript): the blocks within reach at once and
  // as the reader comes near them, the others a few a frame, nearest first.
  const ONLY_BLOCKS = 4;

  function showOnly(shown) {
    // Typing into the field with Only matches off touches no row.
    if (!shown && !state.only) return;
    state.centred = null;
    // The place is read while the last layout holds.
    const [from] = blocksWithin(0);
    placedByPage();
    tr.classList.toggle('is-only', !!shown);
    let lead = -1;
    if (shown) for (const i of shown) if (lead < 0 || i < lead) lead = i;
    state.only = shown ? { on: (i) => shown.has(i), lead } : null;
    queueReach();
    const n = Math.ceil(state.count / BLOCK);
    state.onlyLeft = new Set();
    state.onlyOrder = [];
    state.onlyAt = 0;
    for (let k = 0; k < n; k++) state.onlyLeft.add(k);
    for (let d = 0; from + d < n || from - 1 - d >= 0; d++) {
      if (from + d < n) state.onlyOrder.push(from + d);
      if (from - 1 - d >= 0) state.onlyOrder.push(from - 1 - d);
    }
    let none = tr.querySelector('.vs-none');
    if (shown && lead < 0) {
      if (!none) {
        none = document.createElement('p');
        none.className = 'vs-none';
        none.textContent = t('find.only_none');
        tr.prepend(none);
      }
    } else if (none) {
      none.remove();
    }
    onlyNear();
    onlyLater();
    if (!shown) prepare();
  }

  function forgetOnly() {
    state.only = null;
    state.onlyLeft.clear();
    state.onlyOrder = [];
    state.onlyAt = 0;
  }

  // Block k's rows drawn as Only matches has them (an empty block is drawn so when it is filled).
  function onlyBlock(k) {
    if (state.onlyLeft.delete(k)) showRows(k);
  }

  // The blocks within `by` transcript heights of sight drawn as Only matches has them; drawn, they
  // may take less room and bring more within reach.
  function onlyNear(by = 1) {
    if (!state.onlyLeft.size) return;
    if (!blocks().length) {
      for (const k of [...state.onlyLeft]) onlyBlock(k);
      return;
    }
    for (let more = true; more;) {
      const [a, b] = blocksWithin(by);
      more = false;
      for (let k = a; k < b; k++) {
        if (state.onlyLeft.has(k)) {
          onlyBlock(k);
          more = true;
        }
      }
    }
  }

  // The other blocks, a few after each frame: their styles come in the frame after.
  function onlyLater() {
    if (state.onlyQueued || !state.onlyLeft.size) return;
    state.onlyQueued = true;
    afterFrame(() => {
      state.onlyQueued = false;
      for (let n = 0; n < ONLY_BLOCKS && state.onlyAt < state.onlyOrder.length;) {
        const k = state.onlyOrder[state.onlyAt++];
        if (state.onlyLeft.has(k)) {
          onlyBlock(k);
          n++;
        }
      }
      onlyLater();
    });
  }

  function showRows(k) {
    loosen(blocks()[k]);
    if (!filled(k)) return;
    keepView();
    const f = state.file;
    const list = rows();
    const on = state.only && state.only.on;
    const lead = state.only ? state.only.lead : -1;
    const shows = (i) => !on || on(i);
    const end = Math.min(list.length, (k + 1) * BLOCK);
    for (let i = k * BLOCK; i < end; i++) {
      const el = list[i];
      const shown = shows(i);
      if (el.hidden !== !shown) el.hidden = !shown;
      const from = !!on && shown && (i === 0 || !shows(i - 1));
      const to = !!on && shown && (i === list.length - 1 || !shows(i + 1));
      const marks = [...(from ? ['vs-from', i === lead ? 'vs-lead' : 'vs-gap'] : []), ...(to ? ['vs-to'] : [])];
      // A row's classes are written only when they change: each write costs its style.
      if (RUN_MARKS.some((c) => el.classList.contains(c) !== marks.includes(c))) {
        el.classList.remove(...RUN_MARKS);
        el.classList.add(...marks);
      }
      const lent = el.querySelector('.vs-lent');
      if (lent) {
        if (lent.nextSibling && lent.nextSibling.nodeType === Node.TEXT_NODE && lent.nextSibling.data === ' ') lent.nextSibling.remove();
        lent.remove();
      }
      if (from) lendName(f, i, el);
    }
    sizeShown(k, on);
  }

  // A run of shown rows that begins inside a turn is named after the turn's first row.
  function lendName(f, i, el) {
    const segs = f.segments;
    if (!turnsShown(f) || !spkOf(segs[i]) || turnStarts(segs, i)) return;
    let j = i;
    while (j > 0 && !turnStarts(segs, j)) j--;
    const p = el.querySelector('p') || el;
    p.insertAdjacentHTML('afterbegin', named(nameBtn(f, j).replace('class="vs-speaker"', 'class="vs-speaker vs-lent"')));
  }

  // A block drawn with rows hidden takes the size of the rows it shows, not the size it had, so
  // that a jump over it lands where the rows will be drawn.
  const wholeSizes = new WeakMap();   // block -> its size while every row showed

  function sizeShown(k, on) {
    const b = blocks()[k];
    if (!b) return;
    if (!on) {
      if (wholeSizes.has(b)) b.style.containIntrinsicSize = wholeSizes.get(b);
      wholeSizes.delete(b);
      return;
    }
    if (!wholeSizes.has(b)) wholeSizes.set(b, b.style.containIntrinsicSize);
    const f = state.file;
    const [lineW, narrow] = lineWidth(f);
    const h = blockGuess(f, k * BLOCK, Math.min(state.count, (k + 1) * BLOCK), lineW, narrow, turnsShown(f), on);
    b.style.containIntrinsicSize = `none ${h}px`;
  }

  // The index of the first element of `list` (from lo to hi), in order down the screen, whose
  // bottom is below y (hi + 1 for none), found by halving.
  function firstEndingBelow(list, y, lo = 0, hi = list.length - 1) {
    let first = hi + 1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (list[mid].getBoundingClientRect().bottom > y) {
        first = mid;
        hi = mid - 1;
      } else {
        lo = mid + 1;
      }
    }
    return first;
  }

  // The index of the first block whose bottom is below y (blocks().length for none): groups are
  // halved first, so that only the blocks of one group are measured, and no group the web view
  // skips is laid out for the read.
  function firstBlockBelow(y) {
    const bs = blocks();
    const gs = groups();
    const g = firstEndingBelow(gs, y);
    if (g >= gs.length) return bs.length;
    wake(bs[g * GROUP]);
    return firstEndingBelow(bs, y, g * GROUP, Math.min(bs.length, (g + 1) * GROUP) - 1);
  }

  // The index of the first row shown whose bottom is below y on the screen (rows.length for
  // none): blocks are halved first, so that only the rows of one block are measured.
  function firstRowBelow(y) {
    const list = rows();
    const bs = blocks();
    let first;
    const only = tr.classList.contains('is-only');
    if (!bs.length && only) first = 0;
    else {
      first = bs.length ? firstBlockBelow(y) : firstEndingBelow(list, y);
      if (!bs.length) return first;
      first *= BLOCK;
    }
    for (let i = first; i < list.length; i++) {
      const p = place(i);
      if (!p.hidden && p.bottom > y) return i;
    }
    return list.length;
  }

  // The blocks within `by` transcript heights of sight hold their rows.
  function fillWithin(by) {
    if (!state.empty.size) return;
    const [a, b] = blocksWithin(by);
    for (let k = a; k < b; k++) fill(k);
  }

  // The blocks within `by` transcript heights above and below the transcript's box: [first, end).
  function blocksWithin(by) {
    const bs = blocks();
    const box = tr.getBoundingClientRect();
    const to = box.bottom + by * box.height;
    const first = firstBlockBelow(box.top - by * box.height);
    let end = first;
    while (end < bs.length && boxOf(bs[end]).top < to) end++;
    return [first, end];
  }

  // The rows shown within `by` transcript heights above and below the transcript's box, of the
  // blocks drawn (a read: fillWithin draws them first); the rows of a block wholly within that
  // reach are taken without being measured.
  function rowsWithin(by) {
    const list = rows();
    if (!state.review || !list.length) return [];
    const box = tr.getBoundingClientRect();
    const from = box.top - by * box.height;
    const to = box.bottom + by * box.height;
    const bs = blocks();
    const out = [];
    let i = firstRowBelow(from);
    while (i < list.length) {
      const b = bs.length ? bs[Math.floor(i / BLOCK)] : null;
      const r = b && boxOf(b);
      if (r && r.top >= from && r.bottom <= to) {
        const end = Math.min(list.length, (Math.floor(i / BLOCK) + 1) * BLOCK);
        for (; i < end; i++) if (list[i] && !list[i].hidden) out.push(i);
        continue;
      }
      const el = list[i];
      if (!el) {
        i = (Math.floor(i / BLOCK) + 1) * BLOCK;
        continue;
      }
      if (!el.hidden) {
        if (el.getBoundingClientRect().top >= to) break;
        out.push(i);
      }
      i++;
    }
    return out;
  }

  // A block drawn for the first time takes its own size for the guess: when it starts above
  // the transcript's top (it is drawn as it comes into sight from above), the rows in sight are
  // kept where they were. Sizes that the page changes itself (Only matches) are placed by it.
  // A block of a group held at its size moves nothing.
  const blockWatch = new ResizeObserver((entries) => {
    const placed = state.placedByPage;
    state.placedByPage = false;
    blockWatch.unobserve(tr);
    const held = stillHeld();
    const top = tr.getBoundingClientRect().top;
    let by = 0;
    let grown = 0;
    for (const e of entries) {
      const t = e.target;
      if (t === tr) continue;
      const h = e.borderBoxSize && e.borderBoxSize[0] ? e.borderBoxSize[0].blockSize : e.contentRect.height;
      // A block of a group asleep is not laid out: it keeps the size it had.
      if (!h && asleep(t)) continue;
      const was = state.sizes.get(t);
      state.sizes.set(t, h);
      // A block that grew by rows added at its foot moved nothing above them.
      if (state.grownAtFoot.delete(t)) continue;
      if (was === undefined || was === h || !t.isConnected) continue;
      if (gliding() || held) continue;
      if (groupHeld(t)) continue;
      grown += h - was;
      if (!placed && t.getBoundingClientRect().top < top - 0.5) by += h - was;
    }
    if (held) {
      holdAgain();
      state.extent = tr.scrollHeight;
      return;
    }
    // The view was at the foot as the last frame had it, or as its scroll said. A reader at the
    // foot stays there in a report of the page's own sizes too: the reader's scroll to the foot
    // and the sizes it brought can come in the same report as those the page set.
    if (state.review && (state.view.mode === 'foot' || tr.scrollHeight - grown - tr.scrollTop - tr.clientHeight <= 1)) {
      toFoot();
    } else if (by) {
      tr.scrollTop += by;
    }
    state.extent = tr.scrollHeight;
  });

  // The page sets the blocks' sizes itself. The transcript's box, observed anew, is reported in the
  // next frame's layout, with the blocks' new sizes or alone: that report ends what this began
  // whether or not a size changed.
  function placedByPage() {
    state.placedByPage = true;
    blockWatch.unobserve(tr);
    blockWatch.observe(tr);
  }

  // Block b's box on the screen. A block of a group asleep is not laid out (it takes no room until
  // the group is let go), so its group is let go for the read.
  function boxOf(b) {
    wake(b);
    return b.getBoundingClientRect();
  }

  // Block b's group let go if it is asleep, before its blocks' boxes are read.
  function wake(b) {
    if (asleep(b)) loosen(b);
  }

  function asleep(b) {
    const g = b.parentElement;
    return !!g && g.classList.contains('is-asleep');
  }

  // Whether block b's group is held at its size.
  function groupHeld(b) {
    const g = b.parentElement;
    return !!g && g.classList.contains('is-held');
  }

  // Block b's group let go of its size: the page is about to change the block. The group takes
  // its blocks' sizes, which may have changed while it was held, unseen by the observer.
  function loosen(b) {
    const g = b && b.parentElement;
    if (!g || !g.classList.contains('is-held')) return;
    keepView();
    letGo(g);
  }

  function letGo(g) {
    g.classList.remove('is-held', 'is-asleep');
    g.style.height = '';
  }

  // The groups more than HELD transcript heights from sight held at their sizes, the others let
  // go; once a frame as the transcript scrolls. A group is held at the size it is laid out at; one
  // let go takes its blocks' sizes, which may have changed while it was held, and no block's size
  // changes for the observer to see: the view is kept at the foot or on its held row here.
  const HELD = 3;

  function holdFar() {
    const gs = groups();
    const box = tr.getBoundingClientRect();
    state.extent = tr.scrollHeight;
    if (gs.length < 2 || !box.height) return;
    keepView();
    const from = box.top - HELD * box.height;
    const to = box.bottom + HELD * box.height;
    const rects = gs.map((g) => g.getBoundingClientRect());
    gs.forEach((g, k) => {
      const far = rects[k].bottom < from || rects[k].top > to;
      if (far === g.classList.contains('is-held')) return;
      if (far) {
        g.style.height = `${rects[k].height}px`;
        g.classList.add('is-held');
      } else {
        letGo(g);
      }
    });
  }

  // The web view lays out a block that comes near sight a frame or more after the scroll that
  // brought it, and draws no frame for that alone: a read of the rows' places meanwhile saw them
  // moved before blockWatch put them back. So a block within NEAR transcript heights of sight is
  // laid out once by the page, in a frame of its own, and keeps that size as its guess; one above
  // the view keeps the rows in sight where they were.
  const NEAR = 2;
  // A frame's budget for the blocks near sight but out of it: a fast scroll over a long
  // transcript brings many a frame, and the frame waits for them all.
  const NEAR_MS = 8;
  const queueMeasure = onceAFrame(() => measureNear());
  const queueHold = onceAFrame(() => holdFar());

  function measureNear() {
    const bs = blocks();
    const box = tr.getBoundingClientRect();
    if (!bs.length || !box.height) return;
    // With Only matches a block's guess stays that of all its rows, as the page lays them out:
    // the blocks near are filled only.
    const only = tr.classList.contains('is-only');
    if (!only) measuredAt(tr.clientWidth);
    const from = box.top - NEAR * box.height;
    const to = box.bottom + NEAR * box.height;
    // The blocks in sight first, then the nearest; those past the frame's budget in the next.
    const order = [];
    for (let i = firstBlockBelow(from); i < bs.length; i++) {
      const r = boxOf(bs[i]);
      if (r.top >= to) break;
      order.push([i, Math.max(0, box.top - r.bottom, r.top - box.bottom)]);
    }
    order.sort((x, y) => x[1] - y[1]);
    const until = performance.now() + NEAR_MS;
    let done = false;
    let moved = false;
    for (const [i, away] of order) {
      // One block at least a frame, in sight or not: the blocks in sight that took the budget
      // leave those out of it to the next frame. The first frame of the worst case (17,671 rows)
      // laid out the block in sight and the one after it there, 23 ms each at load 40.
      if (away > 0 && done && performance.now() > until) {
        queueMeasure();
        break;
      }
      const b = bs[i];
      if (!filled(i)) {
        fill(i);
        moved = true;
      }
      if (only || state.measured.has(b)) continue;
      onlyBlock(i);
      measureBlock(b, b.getBoundingClientRect().top < box.top - 0.5);
      done = true;
      moved = true;
    }
    // A block filled, or measured and so moving those below it, in a frame after the reach's
    // can bring rows drawn bare within reach.
    if (moved) nearLater();
  }

  // Blocks are measured again at a new width.
  function measuredAt(width) {
    if (width === state.measuredWidth) return;
    state.measuredWidth = width;
    state.measured = new WeakSet();
  }

  // A block the web view skips laid out once, its size kept as its guess; one above the view
  // (above) moves the view by as much as it changed, so that the rows in sight stay put.
  function measureBlock(b, above) {
    state.measured.add(b);
    if (!skipped(b)) return;
    keepView();
    loosen(b);
    b.style.contentVisibility = 'visible';
    const h = b.getBoundingClientRect().height;
    b.style.contentVisibility = '';
    b.style.containIntrinsicSize = `auto none auto ${h}px`;
    const was = state.sizes.get(b);
    state.sizes.set(b, h);
    if (stillHeld()) {
      holdAgain();
      return;
    }
    if (state.placedByPage || was === undefined || was === h || gliding()) return;
    if (above) {
      tr.scrollTop += h - was;
      state.view.at = tr.scrollTop;
    }
  }

  // The view at the foot of a finished transcript stays there as the blocks in sight and above
  // take their sizes: a reader who went to the end sees its last row.
  function toFoot() {
    if (tr.scrollHeight - tr.scrollTop - tr.clientHeight > 0.5) tr.scrollTop = tr.scrollHeight;
    setView('foot');
  }

  // Rows drawn into a block, drawn whole or as Only matches has them, or a block measured, can
  // leave the web view's scroll short of the foot where it stood, and move a held row: the view
  // is put back at the task's end, before anything reads it (the resize observer looks only at
  // the frame). The place is read before the change, as it is: a reader's scroll comes with its
  // event only later.
  function keepView() {
    if (!state.review || state.viewTask) return;
    // A view held at the foot was put there for its row, not taken to the end by the reader. One at
    // the foot that nobody scrolled since stays there, also when a change the observer has not
    // reported yet left it short.
    const atFoot = footUntouched() || tr.scrollHeight - tr.scrollTop - tr.clientHeight <= 1;
    const task = { atFoot: !stillHeld() && atFoot };
    state.viewTask = task;
    queueMicrotask(() => {
      state.viewTask = null;
      if (!state.review) return;
      if (stillHeld()) holdAgain();
      else if (task.atFoot) toFoot();
    });
  }

  // Whether the web view skips a block's rows for now: one it has drawn keeps the size it had.
  function skipped(b) {
    for (let r = b.firstElementChild; r; r = r.nextElementSibling) {
      if (!r.hidden) return !r.checkVisibility({ contentVisibilityAuto: true });
    }
    return false;
  }

  // ---- drawing ---------------------------------------------------------------------------------

  // Rows drawn whole at once: those that can show in sight from the reader's place, each row as
  // high as its text's guessed lines, and at most a window's height of one-line rows. The others
  // are drawn bare (or their blocks left empty) and drawn whole as they come within a
  // transcript's height of sight, a slice at a time: the style and layout of every row drawn at
  // once held the page in one task (the 120 rows drawn so before were most of a worst case's
  // 114-149 ms reopen). A row in sight that the guess left bare is drawn whole after the frame.
  function inSightMost() {
    return Math.ceil(window.innerHeight / (ROW_PAD_Y + LINE_H)) + 1;
  }

  function inSightFrom(f, a) {
    const [lineW, narrow] = lineWidth(f);
    const shown = turnsShown(f);
    const nameLen = nameLengths(f);
    const most = Math.min(f.segments.length - a, inSightMost());
    let h = 0;
    let n = 0;
    while (n < most && h < window.innerHeight) {
      h += blockGuess(f, a + n, a + n + 1, lineW, narrow, shown, null, nameLen);
      n++;
    }
    return n;
  }

  // A transcript that fills comes in blocks too, its rows all whole: each new row then lays out
  // the rows of its own block, not the whole transcript.
  const ALL_WHOLE = () => true;

  // The place is read only when the drawing keeps it: right after the screen changed, the read
  // lays it out, to be laid out again as drawn (12-20 ms on opening a transcript).
  function wholeRows(f, mode, top = false) {
    if (mode !== 'review') return ALL_WHOLE;
    const place = !top && tr.scrollTop > 0 ? placeOf(null) : null;
    const a = place ? Math.max(0, at(f.segments, place.t)) : 0;
    // Counted when the drawing first asks, after its own read of the transcript's width.
    let n = -1;
    return (i) => {
      if (n < 0) n = inSightFrom(f, a);
      return i >= a && i < a + n;
    };
  }

  function draw(f, mode, whole = wholeRows(f, mode)) {
    const review = mode === 'review';
    tr.classList.toggle('is-live', mode === 'running');
    state.timeChars = timeChars(f);
    tr.classList.remove('is-only');
    forgetOnly();
    state.turns = spkShown(f);
    tr.style.setProperty('--time-chars', String(state.timeChars));
    // Drawn again (a new time format, speaker edits), the blocks keep the sizes they had.
    const sizes = state.file === f && rows().length === f.segments.length ? blocks().map((b) => state.sizes.get(b)) : [];
    // A key's scroll of another file's transcript holds back no idle work of this one.
    if (state.file !== f) state.keyed = null;
    state.file = f;
    state.review = review;
    state.drawings++;
    // A filling transcript drawn again goes on following its end.
    if (review || state.view.mode !== 'following') setView('free', { at: -1 });
    state.extent = Infinity;
    blockWatch.disconnect();
    state.empty = new Set();
    state.count = f.segments.length;
    tr.innerHTML = rowsHtml(f, mode === 'running', 0, whole, sizes, state.count, review ? state.empty : null) +
      (review ? statsHtml(f) : '');
    rowsChanged();
    for (const b of blocks()) blockWatch.observe(b);
    placedByPage();
    queueHold();
    // Measured in a task after the first frame: that frame lays out the blocks in sight itself, and a
    // measure before it laid them out twice (about 15 ms of that frame on opening a 3-hour transcript).
    if (review) afterFrame(() => measureNear());
    state.play = { row: null, word: null };
    state.bare.clear();
    state.renamed.clear();
    const list = review ? rows() : [];
    const marked = [];
    for (let i = 0; i < list.length; i++) {
      if (!list[i]) continue;
      if (!whole(i)) state.bare.add(i);
      else if (list[i].getElementsByTagName('mark').length) marked.push(i);
    }
    state.stale = new Set(state.bare);
    state.marked = new Array(list.length).fill(false);
    for (const i of marked) state.marked[i] = true;
    state.reachWaits = false;
    // Drawn afresh, the rows in sight are drawn whole already: those within reach wait for the
    // first frame, which lays them out itself.
    if (review) nearLater();
    else queueReach();
    if (review) warmSearch(f);
    if (mode === 'running') {
      state.liveRow = null;
      markLive();
    }
    showMessage(f, mode);
  }

  // A filling transcript that ends (done or stopped) keeps the rows drawn while it filled, when
  // they are all drawn as it now stands: they are drawn again as a finished transcript's (the
  // sentence's speaker button, the time's title) in sight and as they come near it, as after a
  // rename. Drawn afresh, the task that showed "done" held the page for the rows' removal and the
  // new blocks' style and layout. False when it is to be drawn afresh.
  function finish(f) {
    const list = rows();
    if (state.file !== f || state.review || !tr.classList.contains('is-live') || state.empty.size || state.only ||
        state.count !== f.segments.length || list.length !== state.count || spkShown(f) !== state.turns ||
        timeChars(f) !== state.timeChars) return false;
    tr.classList.remove('is-live');
    state.review = true;
    state.drawings++;
    setView('free', { at: -1 });
    state.extent = Infinity;
    unmarkLive(state.liveRow);
    state.liveRow = null;
    state.play = { row: null, word: null };
    state.bare.clear();
    state.renamed.clear();
    const n = String(list.length);
    for (let i = 0; i < list.length; i++) {
      list[i].setAttribute('aria-setsize', n);
      state.renamed.add(i);
    }
    state.stale = new Set(state.renamed);
    state.marked = new Array(list.length).fill(false);
    // Out of sight a block keeps the size it was last laid out at, as a finished transcript's do:
    // its rows may yet change (a name, the search's marks).
    for (const b of blocks()) {
      const h = state.sizes.get(b);
      if (h !== undefined) b.style.containIntrinsicSize = `auto none auto ${h}px`;
    }
    tr.insertAdjacentHTML('beforeend', statsHtml(f));
    placedByPage();
    queueHold();
    queueMeasure();
    state.reachWaits = false;
    queueReach();
    warmSearch(f);
    showMessage(f, 'review');
    return true;
  }

  function showMessage(f, mode) {
    const review = mode === 'review';
    let msg = '';
    if (mode === 'waiting') msg = t('status.waiting');
    else if (mode === 'error') msg = failure(f);
    else if (review && !f.segments.length) {
      msg = t(f.step === 'stopped' ? 'status.no_speech_stopped' : 'status.no_speech');
    } else if (review && f.step === 'stopped') {
      msg = stoppedAt(f);
    }
    const el = $('msg');
    const err = mode === 'error';
    el.hidden = !msg;
    el.classList.toggle('vs-err', err);
    el.innerHTML = (err ? ICON.alert : '') + `<span>${esc(msg)}</span>`;
    const detail = err && f.problem && typeof f.problem.detail === 'string' ? f.problem.detail : '';
    $('msg-details').hidden = !detail;
    $('msg-details').open = false;
    $('msg-detail').textContent = detail;
  }

  // The newest row while the transcript fills: current, its last word the one just decoded.
  function markLive() {
    const list = rows();
    const last = list[list.length - 1] || null;
    if (state.liveRow !== last) unmarkLive(state.liveRow);
    state.liveRow = last;
    if (!last) return;
    last.classList.add('is-current');
    drawRow(list.length - 1, true);
    const words = last.querySelectorAll('[data-w]');
    if (words.length) words[words.length - 1].classList.add('vs-now');
  }

  // A row no longer the newest: its marks of the row and word being decoded let go.
  function unmarkLive(row) {
    if (!row) return;
    row.classList.remove('is-current');
    for (const el of row.querySelectorAll('.vs-now')) el.classList.remove('vs-now');
  }

  // ---- a transcript that fills -----------------------------------------------------------------

  // While the transcript fills, a reader at its foot follows the newest rows. Whether they do is
  // read only once they have moved from where following put them.
  function toTail() {
    if (state.view.mode !== 'following' || !tr.classList.contains('is-live')) return;
    tr.scrollTop = tr.scrollHeight;
    state.view.at = tr.scrollTop;
  }

  const followTail = onceAFrame(() => toTail());

  // Whether the reader follows the end of the filling transcript, as they last showed by where
  // they scrolled: rows added since and not yet followed leave them following.
  function following() {
    if (tr.scrollTop !== state.view.at) setView(atEnd() ? 'following' : 'free');
    return state.view.mode === 'following' && tr.classList.contains('is-live');
  }

  // Places are read first, while the last frame's layout still holds, and the view follows the
  // end once in the next frame: each read after a change would lay the transcript out again.
  function append(f, segs) {
    const from = f.segments.length - segs.length;
    following();
    const chars = timeChars(f);
    if (chars !== state.timeChars) {
      state.timeChars = chars;
      tr.style.setProperty('--time-chars', String(state.timeChars));
    }
    if (spkShown(f) !== state.turns) draw(f, 'running');
    else addRows(f, from);
    followTail();
    // The header changes only with the first rows.
    if (!from) updateHead(f, 'running');
  }

  // Rows from `from` on added at the transcript's end: the last block filled up, then new blocks.
  // The blocks they went into are laid out at once and keep that size while out of sight, so that
  // the transcript's end is where it will be drawn, also for a reader away from it.
  function addRows(f, from) {
    const n = f.segments.length;
    const bs = blocks();
    const gs = groups();
    const last = bs[bs.length - 1];
    const touched = [];
    const i = last && from % BLOCK ? Math.min(n, from + BLOCK - (from % BLOCK)) : from;
    // A block in sight stays drawn: one made visible for a moment is skipped again until the web
    // view next decides what is near sight, at the size it remembered from before it grew.
    const grows = i > from;
    const hidden = grows && skipped(last) ? [last] : [];
    // The row before runs on into the new one when the turn goes on.
    const prev = row(from - 1);
    if (prev && prev.hasAttribute('data-last') && spkOf(f.segments[from]) === spkOf(f.segments[from - 1])) {
      prev.removeAttribute('data-last');
    }
    if (grows) {
      state.grownAtFoot.add(last);
      last.insertAdjacentHTML('beforeend', rowsHtml(f, true, from, null, [], i));
      touched.push(last);
    }
    // New blocks fill the last group up, then come in groups of their own.
    let g = gs[gs.length - 1];
    for (const [k, html] of i < n ? blocksHtml(f, true, i, ALL_WHOLE, [], n, null) : []) {
      if (!g || k % GROUP === 0) {
        tr.insertAdjacentHTML('beforeend', groupHtml(''));
        g = tr.lastElementChild;
        gs.push(g);
      }
      g.insertAdjacentHTML('beforeend', html);
      const b = g.lastElementChild;
      bs.push(b);
      blockWatch.observe(b);
      touched.push(b);
      hidden.push(b);
    }
    for (const b of touched) loosen(b);
    for (const b of hidden) b.style.contentVisibility = 'visible';
    const sizes = touched.map((b) => b.getBoundingClientRect().height);
    for (const b of hidden) b.style.contentVisibility = '';
    // Measured here, they are not laid out again when they come near sight in the frames after:
    // that was a second layout of every new block, in the frame that follows the end.
    measuredAt(tr.clientWidth);
    touched.forEach((b, k) => {
      b.style.containIntrinsicSize = `none ${sizes[k]}px`;
      state.measured.add(b);
      state.sizes.set(b, sizes[k]);
    });
    state.count = n;
    // The row list grows with the rows instead of being gathered again from the whole transcript.
    if (state.rows) {
      for (let k = state.rows.length; k < n; k++) state.rows.push(bs[Math.floor(k / BLOCK)].children[k % BLOCK]);
    }
    markLive();
    queueHold();
  }

  // ---- idle work -------------------------------------------------------------------------------

  // While the page is idle after a transcript is drawn, its rows' lower case and words are found
  // for the search to come, a few at a time, so that the first key typed finds them ready.
  // A slice of idle work: a budget, not a guess of when the reader is idle (the idle callback
  // says that): input that comes meanwhile waits this long at most.
  const IDLE_MS = 4;
  const idleLater = window.requestIdleCallback ? (fn) => requestIdleCallback(queued(fn)) : (fn) => setTimeout(queued(fn), 0);

  function warmSearch(f) {
    state.warming = f;
    const drawing = state.drawings;
    let i = 0;
    const step = () => {
      if (state.warming !== f || current() !== f) return;
      const segs = f.segments;
      const until = performance.now() + IDLE_MS;
      while (i < segs.length && performance.now() < until) {
        const end = Math.min(segs.length, i + 16);
        for (; i < end; i++) {
          loweredOf(segs[i]);
          wordSpans(segs[i]);
        }
      }
      // The rows joined for the search, a slice at a time too.
      if (i < segs.length || !searchReady(segs, until)) {
        idleLater(step);
      } else {
        if (drawing === state.drawings) {
          state.warmed = { f, drawing };
          prepare();
        }
      }
    };
    idleLater(step);
  }

  // Then the transcript around the reader's place is made ready, a block at a time, nearest first:
  // its rows drawn bare are drawn whole, and blocks not yet measured are laid out once, so that a
  // first scroll or the playhead's following meets them as a second pass would. It reaches
  // PREPARED blocks each way, and follows the reader to a new place: every row made whole makes
  // each later layout of the transcript dearer, and a transcript of many hours would take long. It
  // waits for a frame in which the reader neither scrolled, typed nor resized the window; it stops
  // while the audio plays (every frame shows the playhead) until it pauses, and when the rows
  // drawn, the file or Only matches change, or the screen is left.
  const PREPARED = 640 / BLOCK;

  function prepare() {
    const f = current();
    const warmed = state.warmed;
    if (!warmed || warmed.f !== f || warmed.drawing !== state.drawings) return;
    const going = state.preparing;
    if (going && going.drawing === state.drawings && going.f === f) return;
    const job = { f, drawing: state.drawings };
    state.preparing = job;
    sliceAfterFrame(job);
  }

  // The next slice in a task after the next frame (the transcript's first, or one that took the
  // sizes of blocks the page placed). A minimized window draws no frame: the work waits with it.
  function sliceAfterFrame(job) {
    afterFrame(() => {
      if (state.preparing === job) prepareSlice(job);
    });
  }

  function prepareSlice(job) {
    if (state.preparing !== job) return;
    const list = rows();
    if (current() !== job.f || state.drawings !== job.drawing || !state.review || !list.length ||
        viewName() !== 'work' || tr.classList.contains('is-only')) {
      state.preparing = null;
      return;
    }
    if (player.playing || state.keyed !== null) {
      state.preparing = null;
      return;
    }
    // A search and the marks it draws go first: a slice of idle work lays the transcript out, and
    // at load 30 took 40-140 ms between a key's slices of search (a key's matches shown 200-700
    // ms after it, 80-120 ms without).
    if (state.stirred || state.searching || state.reachWaits) {
      state.stirred = false;
      sliceAfterFrame(job);
      return;
    }
    // Blocks the page has just placed itself move no rows in sight when measured: the observer
    // takes their sizes in the next frame.
    if (state.placedByPage) {
      sliceAfterFrame(job);
      return;
    }
    const box = tr.getBoundingClientRect();
    const bs = blocks();
    if (!box.height || !bs.length) {
      state.preparing = null;
      return;
    }
    measuredAt(tr.clientWidth);
    const until = performance.now() + IDLE_MS;
    const more = () => idleLater(() => prepareSlice(job));
    const mid = Math.min(bs.length - 1, firstBlockBelow(box.top));
    // The first block laid out in a slice comes after a frame: rows drawn or blocks filled before it
    // in the same slice would be laid out with it, and a slice of the worst case (17,671 rows) took
    // 40-165 ms at load 30-45 so. A block laid out, the slice goes on to the next while what that
    // one cost, its writes and its layout, still fits the budget: several blocks on a fast frame,
    // one on a slow one.
    let cost = -1;      // the last block's writes and layout in this slice, ms (-1: none yet)
    let dirty = -1;     // when the first write not laid out yet was made (-1: none)
    const wrote = () => {
      if (dirty < 0) dirty = performance.now();
    };
    for (let d = 0; d < PREPARED && (mid + d < bs.length || mid - d > 0); d++) {
      for (const k of [mid + d, mid - 1 - d]) {
        if (k < 0 || k >= bs.length) continue;
        const b = bs[k];
        if (!filled(k)) {
          if (performance.now() > until) return more();
          wrote();
          fill(k);
        }
        const end = Math.min(list.length, (k + 1) * BLOCK);
        for (let i = k * BLOCK; i < end; i++) {
          if (!state.bare.has(i)) continue;
          if (performance.now() > until) return more();
          wrote();
          drawRow(i);
        }
        if (state.measured.has(b)) continue;
        const now = performance.now();
        if (dirty >= 0 && (cost < 0 || now + cost > until)) return sliceAfterFrame(job);
        if (now > until) return more();
        const from = dirty >= 0 ? dirty : now;
        onlyBlock(k);
        measureBlock(b, b.getBoundingClientRect().top < box.top - 0.5);
        dirty = performance.now();
        cost = dirty - from;
      }
    }
    state.preparing = null;
  }

  // ---- the search's marks ------------------------------------------------------------------

  function searching(on) {
    state.searching = on;
    // The idle work waits for the frame that shows the marks too.
    if (!on) state.stirred = true;
  }

  // A search never draws the whole transcript again: rows are drawn with their marks as they come
  // within a transcript's height of sight, or are stepped to; so are the rows drawn bare. The rows
  // in reach are found by halving, once a frame while the transcript scrolls: an observer of every
  // row cost each frame as much as the rows.
  function mark(changed, turns) {
    for (const i of changed) state.stale.add(i);
    for (let i = 0; i < state.marked.length; i++) if (state.marked[i]) state.stale.add(i);
    currentMatch(null);
    if (state.namesMarked) for (const el of tr.querySelectorAll('.vs-speaker > span')) el.classList.remove('vs-hit', 'is-on');
    state.namesMarked = false;
    state.foundTurns = turns;
    if (!turns.size) return;
    // The names of the rows drawn; the others are marked as they are drawn whole.
    for (const name of tr.querySelectorAll('.vs-seg .vs-speaker:not(.vs-lent) > span')) {
      if (!turns.has(Number(name.closest('.vs-seg').dataset.i))) continue;
      name.classList.add('vs-hit');
      state.namesMarked = true;
    }
  }

  // A name is in a whole row's turn name, its sentence's button and a name lent by Only matches,
  // and in a bare row's turn name; a row drawn whole again takes them all as they stand. A block
  // filled later is drawn with the names as they stand. Drawing the whole transcript again for a
  // name held the page for the style and layout of every row (130-190 ms on the worst case).
  function renamed() {
    const f = state.file;
    if (!f || !state.review) return;
    state.centred = null;
    const list = rows();
    for (let i = 0; i < list.length; i++) {
      if (!list[i] || !spkOf(f.segments[i])) continue;
      if (!state.bare.has(i)) state.renamed.add(i);
      state.stale.add(i);
    }
    markNear();
  }

  // The playhead on row i (none for -1), on its word k (none for -1): the row drawn whole and
  // marked current, the word marked as spoken. The row and word shown.
  function playAt(i, k) {
    const el = i >= 0 && i < state.count ? drawRow(i, k >= 0) : null;
    const word = el && k >= 0 ? el.querySelector(`[data-w="${k}"]`) : null;
    const p = state.play;
    if (el !== p.row) {
      if (p.row) p.row.classList.remove('is-current');
      if (el) el.classList.add('is-current');
      p.row = el;
    }
    if (word !== p.word) {
      if (p.word) p.word.classList.remove('vs-now');
      if (word) word.classList.add('vs-now');
      p.word = word;
    }
    return p;
  }

  // The playhead's row and word as drawn: {row, word}, null for none.
  function playhead() {
    return state.play;
  }

  // Row i drawn whole, with the search's marks, the current match and the playhead's word; with
  // words, with its words' elements, unless the reader's selection is in it: drawn again, the
  // row would lose it.
  function drawRow(i, words = false) {
    const f = state.file;
    const el = i >= 0 && i < state.count ? row(i) : null;
    const stale = state.stale.delete(i);
    if (!el || !stale && !(words && wordless(el, f.segments[i]) && !selectedIn(el))) return el;
    loosen(el.parentElement);
    const s = f.segments[i];
    let p = el.querySelector('p');
    const w = state.play.word;
    const lit = w && p.contains(w) ? w.dataset.w : null;
    words = words || lit !== null;
    if (makeWhole(f, i, el, words)) {
      p = el.querySelector('p');
      const name = p.querySelector('.vs-speaker:not(.vs-lent) > span');
      if (name && state.foundTurns.has(i)) {
        name.classList.add('vs-hit');
        state.namesMarked = true;
        const h = state.hit;
        if (h && h.i === i && h.hi < 0) name.classList.add('is-on');
      }
    } else {
      const name = p.querySelector('.vs-speaker');
      p.innerHTML = named(name ? name.outerHTML : '') + textHtml(s, i, words);
    }
    state.marked[i] = !!p.querySelector('mark');
    if (lit !== null) {
      state.play.word = p.querySelector(`[data-w="${lit}"]`);
      if (state.play.word) state.play.word.classList.add('vs-now');
    }
    const h = state.hit;
    if (h && h.i === i && h.hi >= 0) {
      for (const m of p.querySelectorAll(`[data-hit="${i}.${h.hi}"]`)) m.classList.add('is-on');
    }
    return el;
  }

  function wordless(el, s) {
    return !el.querySelector('p [data-w]') && wordSpans(s).length > 0;
  }

  function selectedIn(el) {
    const sel = document.getSelection();
    return !!sel && !sel.isCollapsed && sel.containsNode(el, true);
  }

  // The current match: its pieces alone carry is-on, wherever the match before was drawn. The
  // element to bring into sight: its first piece, or its row.
  const lit = tr.getElementsByClassName('is-on');

  function currentMatch(h) {
    state.hit = h;
    // Taken in one walk of the transcript: the live list walked it again after each mark let go.
    for (const m of Array.from(lit)) m.classList.remove('is-on');
    if (!h) return null;
    const el = drawRow(h.i);
    if (!el) return null;
    loosen(el.parentElement);
    const pieces = el.querySelectorAll(h.hi < 0 ? '.vs-speaker > .vs-hit' : `[data-hit="${h.i}.${h.hi}"]`);
    for (const m of pieces) m.classList.add('is-on');
    return pieces[0] || el;
  }

  // The rows shown within `by` transcript heights above and below the transcript's box, their
  // blocks filled and drawn as Only matches has them.
  function within(by) {
    fillWithin(by);
    onlyNear(Math.max(by, 1));
    return rowsWithin(by);
  }

  const reachSoon = onceAFrame(() => reach());

  function queueReach() {
    if (state.review && state.count) reachSoon();
  }

  // The rows in sight are drawn as the search has them in the frame; the others within a
  // transcript's height above and below its box after it, a slice at a time.
  function reach() {
    for (const i of within(0)) drawRow(i);
    if (!state.reachWaits) nearLater();
  }

  // A key is answered with the rows in sight (now, else in the frame); the rows within reach
  // follow after the frame.
  // inSight: the rows in sight as read before the task's writes, when the view has not moved since.
  function markNear(now = true, inSight = null) {
    if (now) for (const i of inSight || within(0)) drawRow(i);
    else queueReach();
    nearLater();
  }

  function nearLater() {
    if (!state.review || !state.count) return;
    state.reachWaits = true;
    if (state.nearQueued) return;
    state.nearQueued = true;
    afterFrame(() => {
      state.nearQueued = false;
      if (state.reachWaits) fillNear();
    });
  }

  // The rows within reach, stale ones drawn until a slice's time is up; the rest in a task of its
  // own, so that a frame can come between. A slice is a budget: input waits that long at most.
  const SLICE_MS = 6;

  function fillNear() {
    const until = performance.now() + SLICE_MS;
    for (const i of within(1)) {
      if (!state.stale.has(i)) continue;
      if (performance.now() > until) {
        if (!state.nearQueued) {
          state.nearQueued = true;
          setTimeout(queued(() => {
            state.nearQueued = false;
            if (state.reachWaits) fillNear();
          }), 0);
        }
        return;
      }
      drawRow(i);
    }
    state.reachWaits = false;
  }

  // ---- the reader's place ----------------------------------------------------------------------

  // Whether a row (an element, or a row's index: a read) shows in sight.
  function inSight(el) {
    if (typeof el === 'number') {
      if (el < 0 || el >= state.count) return false;
      const p = place(el);
      const box = tr.getBoundingClientRect();
      return !p.hidden && p.bottom > box.top && p.top < box.bottom;
    }
    const r = el.getBoundingClientRect();
    const box = tr.getBoundingClientRect();
    return r.bottom > box.top && r.top < box.bottom;
  }

  // key: what is centred (a match), so that it is known while it stays where it was put; still:
  // centredStill(key) said so before the task's writes, and it is held there without a read.
  function centre(el, smooth, key = null, still = false) {
    const c = state.centred;
    const row = el.closest('.vs-seg');
    if (still && c && c.key === key && c.row === row && !smooth) {
      setView('held', { row, top: c.held, at: c.at });
      return;
    }
    state.centred = null;
    layOut(el.closest('.vs-blk'));
    const r = el.getBoundingClientRect();
    const box = tr.getBoundingClientRect();
    const by = r.top + r.height / 2 - (box.top + tr.clientHeight / 2);
    const glide = smooth && !reducedMotion.matches;
    // Already in the middle (rows and marks sit on fractions of a pixel): a scroll would cost a
    // long transcript milliseconds, and move it by one pixel to and fro.
    if (Math.abs(by) >= 2) {
      const target = Math.round(Math.max(0, Math.min(tr.scrollHeight - tr.clientHeight, tr.scrollTop + by)));
      if (glide && target !== tr.scrollTop) setView('gliding', { target });
      tr.scrollBy({ top: by, behavior: glide ? 'smooth' : 'auto' });
    }
    if (glide) return;
    hold(row);
    if (key === null) return;
    const rr = row.getBoundingClientRect();
    state.centred = { key, row, top: rr.top - box.top, height: rr.height, width: rr.width, boxH: tr.clientHeight,
      held: state.view.top, at: state.view.at };
  }

  // Whether what was centred for `key` is where it was put, at its size, in a box of the same
  // height; with the rows in sight, whose blocks hold their rows. A read: before any write in the
  // task, it lays nothing out. A key typed on mostly keeps the match: its row drawn again with the
  // new marks and read after would lay the transcript out in the task, and again in the frame.
  function centredStill(key) {
    const c = state.centred;
    if (!c || c.key !== key || !c.row.isConnected || c.row.hidden || !state.review) return null;
    const r = c.row.getBoundingClientRect();
    const box = tr.getBoundingClientRect();
    if (Math.abs(r.top - box.top - c.top) >= 0.5 || Math.abs(r.height - c.height) >= 0.5 ||
        Math.abs(r.width - c.width) >= 0.5 || tr.clientHeight !== c.boxH || tr.scrollTop !== c.at) return null;
    const [a, b] = blocksWithin(0);
    for (let k = a; k < b; k++) if (!filled(k)) return null;
    return rowsWithin(0);
  }

  // A block the web view skips keeps its rows where they last were laid out, which a read of a
  // row's place would take for true: the block is laid out for the read, and stays so until it
  // has come into sight (a frame or two), when the web view draws it of its own accord.
  // A block the web view draws is laid out already: made visible all the same, it was laid out
  // again for the read, and again when it went back two frames later, where the next step to a
  // match paid for it.
  function layOut(b) {
    if (!b || b.style.contentVisibility === 'visible' || !skipped(b)) return;
    b.style.contentVisibility = 'visible';
    requestAnimationFrame(queued(() => requestAnimationFrame(queued(() => {
      b.style.contentVisibility = '';
    }))));
  }

  // A row the page brought into sight stays where it was put while the blocks around it take
  // their sizes (those drawn as Only matches has them, those laid out as they come near), until
  // the reader moves the view: input ends the hold, not a scroll, since the web view moves the
  // view itself as the transcript changes its height. One the scroll could not bring whole into
  // sight (blocks at the transcript's end at a size shorter than their rows) is held where it is
  // seen.
  function hold(el) {
    if (!el) return;
    const r = el.getBoundingClientRect();
    const top = r.top - tr.getBoundingClientRect().top;
    setView('held', { row: el, top: Math.max(0, Math.min(top, tr.clientHeight - r.height)) });
  }

  // The view is at the foot where the page last put it: nobody scrolled it since.
  function footUntouched() {
    return state.view.mode === 'foot' && tr.scrollTop === state.view.at;
  }

  // The row is still held, and shows.
  function stillHeld() {
    const v = state.view;
    if (v.mode !== 'held') return false;
    if (v.row.isConnected && !v.row.hidden) return true;
    setView('free');
    return false;
  }

  function holdAgain() {
    const h = state.view;
    const by = h.row.getBoundingClientRect().top - tr.getBoundingClientRect().top - h.top;
    if (Math.abs(by) >= 0.5) tr.scrollTop += by;
    h.at = tr.scrollTop;
  }

  // The rows shown in sight, in order: [{i, t, top}], read from the rows drawn and the sizes of
  // the blocks not yet filled.
  function inSightRows() {
    const out = [];
    if (!state.count) return out;
    const box = tr.getBoundingClientRect();
    for (let i = firstRowBelow(box.top); i < state.count; i++) {
      const p = place(i);
      if (p.hidden || p.bottom <= box.top) continue;
      if (p.top >= box.bottom) break;
      out.push({ i, t: p.t, top: p.top });
    }
    return out;
  }

  // The reader's place: the given row (an element or an index) when it shows and is in sight,
  // else the first row in sight (that `stays` accepts). Its time and its top on the screen; null
  // for none.
  function placeOf(given, stays) {
    const i = given == null ? -1 : typeof given === 'number' ? given : given.isConnected ? Number(given.dataset.i) : -1;
    const take = inSight(i) ? place(i) : inSightRows().find((r) => !stays || stays(r.i));
    return take ? { t: take.t, top: take.top } : null;
  }

  function toPlace(f, place) {
    if (!place) return;
    const i = at(f.segments, place.t);
    const el = i >= 0 ? row(i) : null;
    if (!el || el.hidden) return;
    tr.scrollTop += el.getBoundingClientRect().top - place.top;
    hold(el);
  }

  // ---- the reader ------------------------------------------------------------------------------

  // The reader's own scroll ends a glide; any input ends a row held or an edge key's mode.
  const scrolling = new Set(['wheel', 'pointerdown', 'touchmove']);
  for (const type of ['wheel', 'pointerdown', 'keydown', 'input', 'touchmove']) {
    window.addEventListener(type, (e) => {
      state.stirred = true;
      const m = state.view.mode;
      if (m === 'held' || m === 'edge' || (m === 'gliding' && scrolling.has(type))) setView('free');
      if (type === 'pointerdown') pressed = e.target;
      if (scrolling.has(type) && state.keyed !== null) {
        state.keyed = null;
        prepare();
      }
    }, { capture: true, passive: true });
  }

  // A key the web view scrolls the transcript by starts its glide off the page's thread, on a
  // busy machine a few frames later; a scroll the page sets before the glide has moved the view
  // ends it there, and Page Down was lost to the idle work's measuring. The idle work waits for
  // the key's scroll. With nothing focused the web view's keys scroll where the last press was.
  const KEY_SCROLLS = { PageDown: 1, PageUp: -1, ArrowDown: 1, ArrowUp: -1, ' ': 1 };
  let pressed = null;
  document.addEventListener('keydown', (e) => {
    const way = e.key === ' ' && e.shiftKey ? -1 : KEY_SCROLLS[e.key];
    if (!way || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey || typingField(e.target)) return;
    const active = document.activeElement;
    const on = active && active !== document.body ? active : pressed;
    if (!(on instanceof Element) || !tr.contains(on) || (e.key === ' ' && on.closest('button'))) return;
    const room = way > 0 ? tr.scrollHeight - tr.clientHeight - tr.scrollTop : tr.scrollTop;
    if (room >= 1) state.keyed = tr.scrollTop;
  });

  window.addEventListener('resize', () => {
    state.stirred = true;
    // Every block is laid out anew at a new width.
    for (const g of groups()) loosen(g.firstElementChild);
    queueHold();
    prepare();
  });

  // The audio paused or ended: the idle work it held back goes on.
  for (const type of ['pause', 'ended']) $('audio').addEventListener(type, () => prepare());

  tr.addEventListener('scroll', () => {
    const v = state.view;
    if (tr.scrollTop !== v.at) {
      state.stirred = true;
      if (stillHeld()) holdAgain();
    }
    if (tr.scrollTop !== state.keyed) state.keyed = null;
    glided();
    // The web view's glide to the top or the end is taken there at once: a block measured on the
    // way moves the view to keep the rows in sight, which ends the glide short of the edge. A
    // filling transcript's reader is then read anew (following its end or not).
    if (v.mode === 'edge') {
      tr.scrollTop = v.end ? tr.scrollHeight : 0;
      setView('free', state.review ? {} : { at: -1 });
    }
    // The view leaves the foot by the reader's scroll only: one where the page last put it, the
    // transcript grown below it since, is taken back to the foot.
    if (state.review && footUntouched()) {
      toFoot();
    } else if (state.review && (state.view.mode === 'free' || state.view.mode === 'foot')) {
      // The reader's scroll to the foot as the last frame had it goes to the foot: blocks the web
      // view drew since (it draws one that comes into sight in a task after the frame) may have
      // grown the transcript before this event came.
      const bottom = tr.scrollTop + tr.clientHeight;
      if (tr.scrollHeight - bottom <= 1) setView('foot');
      else if (tr.scrollTop !== state.view.at && state.extent - bottom <= 1) toFoot();
      else setView('free');
    }
    prepare();
  }, { passive: true });

  // Home and End, left to the web view, are noted for the scroll they start; a view already at
  // that edge scrolls not, and the mode ends with the reader's next input or a move of the page's.
  document.addEventListener('keydown', (e) => {
    if ((e.key !== 'Home' && e.key !== 'End') || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey ||
        e.shiftKey || typingField(e.target)) return;
    setView('edge', { end: e.key === 'End' });
  });

  tr.addEventListener('scroll', queueMeasure, { passive: true });
  tr.addEventListener('scroll', queueHold, { passive: true });
  tr.addEventListener('scroll', queueReach, { passive: true });
  window.addEventListener('resize', queueReach);

  // The web view says where it ends its glide, where it has the event.
  tr.addEventListener('scrollend', () => {
    if (gliding()) setView('free');
  }, { passive: true });

  // A selection copies the rows of every block it spans, those still empty too: the web view
  // writes the clipboard after this, from the rows then in the page. It copies only the blocks it
  // took as selected when the selection was made, and a block of a group asleep was not laid out
  // then: the selection is made again, as it was, over the rows drawn.
  document.addEventListener('copy', () => {
    const s = window.getSelection();
    if (!s || s.isCollapsed || !state.empty.size) return;
    const bs = blocks();
    const [a, at, z, to] = [s.anchorNode, s.anchorOffset, s.focusNode, s.focusOffset];
    let some = false;
    for (let r = 0; r < s.rangeCount; r++) {
      const range = s.getRangeAt(r);
      for (const k of [...state.empty]) {
        if (!range.intersectsNode(bs[k])) continue;
        fill(k);
        some = true;
      }
    }
    if (!some) return;
    // Set to itself, the selection is left as the web view took it.
    s.removeAllRanges();
    s.setBaseAndExtent(a, at, z, to);
  });

  // A press notes whether it is a touch on selected text: such a tap only clears the selection.
  tr.addEventListener('pointerdown', (e) => {
    state.pressTouch = e.pointerType === 'touch';
    const s = window.getSelection();
    state.pressSelected = state.pressTouch && !!s && !s.isCollapsed;
  });

  tr.addEventListener('click', (e) => {
    const f = current();
    if (!f || !(e.target instanceof Element)) return;
    const speaker = e.target.closest('.vs-speaker, .vs-sdot');
    if (speaker) {
      openWho(speaker, fromKeyboard(e));
      return;
    }
    if (modeOf(f) !== 'review') return;
    const el = e.target.closest('.vs-seg');
    if (!el) return;
    const s = f.segments[Number(el.dataset.i)];
    if (!s) return;
    if (state.pressTouch) {
      if (state.pressSelected) {
        window.getSelection().removeAllRanges();
        return;
      }
    } else if (!e.target.closest('.vs-seg-t')) {
      return;
    }
    seek(s.start, true);
  });

  return Object.freeze({
    draw, finish, append, following, clear, wholeRows, prepare, searching, showOnly,
    count, row, place, inSightRows, filled, blocks, blocksWithin, rowsWithin,
    wordSpans, named, renamed, mark, currentMatch, drawRow, markNear, playAt, playhead,
    inSight, centre, centredStill, placeOf, toPlace,
    skipped, state, PREPARED, BLOCK,
  });
})();
