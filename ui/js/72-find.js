// Find in the transcript: matches marked in the rows, counted beside the field and shown as
// ticks under the waveform; Only matches hides the rows without one.

// The search of the file shown, and what of it is drawn.
const search = {
  query: '',            // the words sought, trimmed
  who: 0,               // the speaker found (1-based), 0 for none
  only: false,          // Only matches is on
  hits: [],             // {i: row, hi: match number in the row, -1 for a speaker's turn}
  hitTimes: [],         // each match's time
  hitAt: -1,            // the current match
  passed: -1,           // the match the playhead had last passed when it last set the current one
  onlyBack: null,       // where the transcript was when Only matches was turned on
  laneWidth: 0,         // the tick lane's width, kept by its observer
  // What the ticks were drawn for (the matches, the length, the lane's width), the current one
  // and its elements.
  ticks: null,
  job: null,            // the search under way, drawn when it has every match
  lowered: new WeakMap(),  // segment record -> its text to search
  corpus: null,         // the rows' texts to search, joined
  corpusWork: null,     // the corpus being made, a slice at a time
  markup: new WeakMap(),   // element -> the markup it was last given here
  ticksLater: false,    // new matches' ticks wait for the frame after a key or a step
  afterQueued: false,
  busy: false,          // a search or its ticks are under way
};


// A letter, number or mark: a word goes on through these.
const WORDISH = /^[\p{L}\p{N}\p{M}]$/u;

function wordish(c) {
  if (c === undefined) return false;
  const n = c.charCodeAt(0);
  // The common case without the expression: ASCII letters and digits, and the rest of ASCII.
  if (n < 128) return (n >= 48 && n <= 57) || (n >= 65 && n <= 90) || (n >= 97 && n <= 122);
  return WORDISH.test(c);
}

// A row's text to search: its lower case, or the text itself (searched as typed) where lower
// casing changes its length, so that offsets stay offsets into the text.
function loweredOf(s) {
  let e = search.lowered.get(s);
  if (!e) {
    const text = String(s.text || '');
    const low = text.toLowerCase();
    e = low.length === text.length ? { text: low, as: false } : { text, as: true };
    search.lowered.set(s, e);
  }
  return e;
}

function startsWord(text, j, q) {
  return j === 0 || !wordish(q[0]) || !wordish(text[j - 1]);
}

// The search's matches in a segment: [start, end] offsets, never overlapping, each at a word's
// start.
function matchesIn(s) {
  return matchesOf(s, search.query, search.who);
}

// The matches of `query` in a segment, of the speaker's segments alone when `speaker` is set.
function matchesOf(s, query, speaker) {
  if (!query || (speaker && s.speaker !== speaker)) return [];
  const low = loweredOf(s);
  const q = low.as ? query : query.toLowerCase();
  const out = [];
  let from = 0;
  for (;;) {
    const j = low.text.indexOf(q, from);
    if (j < 0) break;
    if (startsWord(low.text, j, q)) {
      out.push([j, j + q.length]);
      from = j + q.length;
    } else {
      from = j + 1;
    }
  }
  return out;
}

// The rows' texts to search, joined by line ends (which no query holds) so that one search of
// the native kind goes over the whole transcript; kept while the rows are the same records.

function corpusOf(segs) {
  return corpusSlice(segs, Infinity);
}

function corpusWhole(segs) {
  const c = search.corpus;
  return !!c && c.segs.length === segs.length && c.segs.every((s, i) => s === segs[i]);
}

// The corpus made a slice at a time, until `until` (performance.now()): it, once whole, else null.
// The idle work makes it so: the worst case's 17,671 rows took 8-18 ms in one task at load 45-57.
function corpusSlice(segs, until) {
  if (corpusWhole(segs)) return search.corpus;
  let w = search.corpusWork;
  if (!w || w.of !== segs || w.segs.length !== segs.length || w.segs.some((s, i) => s !== segs[i])) {
    w = search.corpusWork = { of: segs, segs: segs.slice(), parts: [], starts: new Int32Array(segs.length + 1), as: [], at: 0, i: 0 };
  }
  while (w.i < segs.length) {
    if (performance.now() > until) return null;
    for (const end = Math.min(segs.length, w.i + 64); w.i < end; w.i++) {
      const low = loweredOf(segs[w.i]);
      const text = low.as ? '' : low.text;
      if (low.as) w.as.push(w.i);
      w.starts[w.i] = w.at;
      w.parts.push(text);
      w.at += text.length + 1;
    }
  }
  w.starts[segs.length] = w.at;
  search.corpusWork = null;
  search.corpus = { segs: w.segs, text: w.parts.join('\n'), starts: w.starts, as: w.as };
  return search.corpus;
}

// Where each word starts in the joined text, by its first character, and the time a match there
// takes (foundIn's): a query that begins with a letter or number is sought among its first
// character's starts alone, its matches' times known. The search of 't' over the worst case's
// 21,128 matches took 11-22 ms at load 64, most of it finding each match's word. Made a slice at a
// time until `until`, as the corpus is: it once whole, else null.
function wordsSlice(c, until) {
  if (c.words) return c.words;
  const w = c.wordsWork || (c.wordsWork = { at: new Map(), i: 0 });
  const { segs, text, starts } = c;
  while (w.i < segs.length) {
    if (performance.now() > until) return null;
    for (const end = Math.min(segs.length, w.i + 64); w.i < end; w.i++) {
      const s = segs[w.i];
      const from = starts[w.i];
      const to = starts[w.i + 1] - 1;
      if (to <= from) continue;
      const spans = transcriptView.wordSpans(s);
      let k = -1;
      let prev = false;
      for (let j = from; j < to; j++) {
        const ch = text[j];
        const on = wordish(ch);
        if (on && !prev) {
          while (k + 1 < spans.length && spans[k + 1].a <= j - from) k++;
          let e = w.at.get(ch);
          if (!e) w.at.set(ch, e = { at: [], t: [] });
          e.at.push(j);
          e.t.push(k >= 0 ? s.words[spans[k].k].start : s.start);
        }
        prev = on;
      }
    }
  }
  c.words = w.at;
  c.wordsWork = null;
  return c.words;
}

// The search made ready for `segs` until `until`: the corpus and its words' starts; true once done.
function searchReady(segs, until) {
  const c = corpusSlice(segs, until);
  return !!c && !!wordsSlice(c, until);
}

// Every row's matches, as matchesOf finds them: [row, matches] in row order, rows without
// matches left out. words: sought among the words' starts (made first), else in the whole text.
function matchesAll(segs, query, speaker, words = false) {
  const out = [];
  if (words) wordsSlice(corpusOf(segs), Infinity);
  searchOn(searchFrom(segs, query, speaker, words), (i, found) => out.push([i, found]), Infinity);
  return out;
}

// A search of the joined text from its start: where it stands, so that it can stop between any
// two matches and go on later. Among the words' starts where they are made (and `words`).
// into: a search's job, into which its matches go as they are found.
function searchFrom(segs, query, speaker, words = true, into = null) {
  const c = corpusOf(segs);
  const q = query.toLowerCase();
  const starts = words && c.words && wordish(q[0]) ? c.words.get(q[0]) || { at: [], t: [] } : null;
  return { c, segs, query, q, speaker, from: 0, row: 0, list: null, times: null, as: 0, n: 0, starts, x: 0, into, last: -1, hi: 0,
    k: -1, spans: null };
}

// The search goes on until the clock passes `until`, handing each row's matches to take(row,
// matches, times) in row order (times: the matches' times, where known); true once it has
// searched every row. With cur.into (a search's job), each match goes straight into it as it is
// found, at the time of the word it falls in: with the rows' lists of matches and of their times,
// made only to be taken apart again, the worst case's search of 't' (21,128 matches) took 19-48
// ms, 6-8 ms without. A plain loop: one generator a row (and one more a row found) cost the worst
// case's search of 't' about 50 ms of its 70.
function searchOn(cur, take, until) {
  if (cur.starts) return searchStarts(cur, take, until);
  const { c, segs, q, speaker, into } = cur;
  const { text, starts } = c;
  let { from, row, list, last, hi, k, spans } = cur;
  for (;;) {
    const j = text.indexOf(q, from);
    if (j < 0) break;
    if (!startsWord(text, j, q)) {
      from = j + 1;
    } else {
      from = j + q.length;
      // A row's start follows a line end, which is no letter: the test of a word's start holds.
      if (starts[row + 1] <= j) {
        if (list) take(row, list, null);
        list = null;
        do row++; while (starts[row + 1] <= j);
      }
      if (!speaker || segs[row].speaker === speaker) {
        const a = j - starts[row];
        if (into) {
          // The first key on a transcript just opened, whose words' starts the idle work has not
          // made yet, searches so: each match at the time of the word it falls in.
          const s = segs[row];
          if (row !== last) {
            searchedAs(cur, row, take);
            into.rows.push(row);
            last = row;
            hi = 0;
            spans = transcriptView.wordSpans(s);
            k = -1;
          }
          while (k + 1 < spans.length && spans[k + 1].a <= a) k++;
          into.hits.push({ i: row, hi: hi++ });
          into.times.push(k >= 0 ? s.words[spans[k].k].start : s.start);
        } else {
          if (!list) {
            searchedAs(cur, row, take);
            list = [];
          }
          list.push([a, a + q.length]);
        }
      }
    }
    // The clock is read every few places found: a short transcript is searched whole at once.
    if (++cur.n % 64 === 0 && performance.now() > until) {
      Object.assign(cur, { from, row, list, last, hi, k, spans });
      return false;
    }
  }
  if (list) take(row, list, null);
  Object.assign(cur, { from: text.length, row, list: null, last, hi, k, spans });
  searchedAs(cur, segs.length, take);
  return true;
}

// The search among the starts of the words that begin with the query's first character: a match
// is at a word's start, and the text holds the query there.
function searchStarts(cur, take, until) {
  const { c, segs, q, speaker, into } = cur;
  const { text, starts } = c;
  const { at, t } = cur.starts;
  let { from, row, list, times, x, last, hi } = cur;
  for (; x < at.length; x++) {
    if (x % 256 === 255 && performance.now() > until) {
      Object.assign(cur, { from, row, list, times, x, last, hi });
      return false;
    }
    const j = at[x];
    if (j < from || (q.length > 1 && !text.startsWith(q, j))) continue;
    from = j + q.length;
    if (starts[row + 1] <= j) {
      if (list) take(row, list, times);
      list = null;
      do row++; while (starts[row + 1] <= j);
    }
    if (speaker && segs[row].speaker !== speaker) continue;
    if (into) {
      if (row !== last) {
        searchedAs(cur, row, take);
        into.rows.push(row);
        last = row;
        hi = 0;
      }
      into.hits.push({ i: row, hi: hi++ });
      into.times.push(t[x]);
      continue;
    }
    if (!list) {
      searchedAs(cur, row, take);
      list = [];
      times = [];
    }
    list.push([j - starts[row], j - starts[row] + q.length]);
    times.push(t[x]);
  }
  if (list) take(row, list, times);
  Object.assign(cur, { from: text.length, row, list: null, times: null, x, last, hi });
  searchedAs(cur, segs.length, take);
  return true;
}

// Rows searched as written are not in the joined text: each is searched on its own as the rows
// after it come.
function searchedAs(cur, end, take) {
  const { as } = cur.c;
  for (; cur.as < as.length && as[cur.as] < end; cur.as++) {
    const found = matchesOf(cur.segs[as[cur.as]], cur.query, cur.speaker);
    if (found.length) take(as[cur.as], found, null);
  }
}

function finding() {
  return !!search.query || !!search.who;
}

// A search goes over the transcript in slices of a few milliseconds, each in a task of its own, so
// that keys and frames come between them on a long transcript; a key typed meanwhile starts the
// search again, and the one under way stops at its next slice. What was found before stays drawn
// until the new search has every match: then its count, current match and marks are drawn at once.
const FIND_MS = 6;

// atOnce: the whole search in this task, for a caller that reads its result next (a transcript
// drawn again after an edit or a new time format).
function runFind(sought, atOnce = false) {
  const f = current();
  if (!f || modeOf(f) !== 'review') return;
  const job = startFind(f, sought);
  findSlice(job, atOnce ? Infinity : FIND_MS);
}

// The search under way finished in this task: a step or Only matches acts on the words typed.
function finishFind() {
  if (search.job) findSlice(search.job, Infinity);
}

function startFind(f, sought) {
  const was = search.hitAt >= 0 ? search.hitTimes[search.hitAt] : undefined;
  if (search.who && !(spkShown(f) && f.segments.some((s) => s.speaker === search.who))) search.who = 0;
  const query = $('find').value.trim();
  const who = search.who;
  const segs = f.segments;
  const job = { f, sought, was, query, who, segs, hits: [], times: [], rows: [], turn: 0, frame: performance.now(), cur: null };
  setJob(job);
  return job;
}

function setJob(job) {
  search.job = job;
  findBusy();
}

// The view's idle work waits while a search is under way, and until its ticks are drawn: a slice
// of it lays the transcript out, and laid out the ticks and the rows just drawn with it, 26-60 ms
// between a key's matches drawn and the next frame on the worst case.
function findBusy() {
  const busy = !!search.job || search.ticksLater || !!(search.ticks && search.ticks.going);
  if (busy !== search.busy) {
    search.busy = busy;
    transcriptView.searching(busy);
  }
}

// A row's matches taken, each at the time of the word it falls in (the row's start before its
// first word found), or at `times` where the search knew them; the matches come in order, and so
// do the words.
function foundIn(job, i, found, times = null) {
  if (times) {
    for (let hi = 0; hi < found.length; hi++) {
      job.hits.push({ i, hi });
      job.times.push(times[hi]);
    }
    job.rows.push(i);
    return;
  }
  const s = job.segs[i];
  const spans = transcriptView.wordSpans(s);
  let w = -1;
  for (let hi = 0; hi < found.length; hi++) {
    while (w + 1 < spans.length && spans[w + 1].a <= found[hi][0]) w++;
    job.hits.push({ i, hi });
    job.times.push(w >= 0 ? s.words[spans[w].k].start : s.start);
  }
  job.rows.push(i);
}

// The speaker's turns, their first rows as matches with no place in the text, until the clock
// passes `until`; true once every row is seen.
function turnsOn(job, until) {
  const { segs, who } = job;
  for (let i = job.turn; i < segs.length; i++) {
    if (segs[i].speaker === who && (i === 0 || segs[i - 1].speaker !== who)) {
      job.hits.push({ i, hi: -1 });
      job.times.push(segs[i].start);
    }
    if (i % 256 === 255 && performance.now() > until) {
      job.turn = i + 1;
      return false;
    }
  }
  return true;
}

function findSlice(job, ms) {
  if (search.job !== job) return;
  const f = job.f;
  if (current() !== f || f.segments !== job.segs || modeOf(f) !== 'review') {
    setJob(null);
    return;
  }
  const until = performance.now() + ms;
  // The joined text, where the idle work has not made it yet (a transcript just opened or
  // changed), is made in the search's slices: made at once it held the first key 8-18 ms in one
  // task. Its words' starts are left to the idle work: made in the key's slices they cost the
  // worst case's first key 31-69 ms more than the search of the whole text.
  if (job.query && !job.cur) {
    if (!corpusSlice(job.segs, until)) {
      findLater(job);
      return;
    }
    job.cur = searchFrom(job.segs, job.query, job.who, true, job);
  }
  const done = job.cur ? searchOn(job.cur, (i, found, times) => foundIn(job, i, found, times), until) : job.who ? turnsOn(job, until) : true;
  if (!done) {
    findLater(job);
    return;
  }
  setJob(null);
  findFor(job);
  findCount();
}

// The next slice in a task of its own, at once, or after the next frame once none has come for
// FRAME_MS: the web view drew no frame between tasks posted one after another (a key's frame
// waited behind five to seven slices in a row), and waiting for every frame made a busy
// machine's search of the worst case take a frame a slice.
const FRAME_MS = 50;

function findLater(job) {
  const go = () => nextTask(() => findSlice(job, FIND_MS));
  if (performance.now() - job.frame < FRAME_MS) {
    go();
  } else {
    requestAnimationFrame(() => {
      job.frame = performance.now();
      go();
    });
  }
}

// The search's matches drawn: the marks, Only matches, the current match, its place.
function findFor(job) {
  const f = job.f;
  search.query = job.query;
  search.who = job.who;
  search.hits = job.hits;
  search.hitTimes = job.times;
  search.hitAt = -1;
  search.passed = passedAt(f.pos);
  let k = -1;
  if (search.hits.length) {
    k = job.was === undefined ? -1 : search.hitTimes.indexOf(job.was);
    if (k < 0) k = Math.max(0, search.passed);
  }
  // At rest the playhead goes to the match, so that Play starts where the transcript went
  // (a key typed on mostly keeps the match, and the playhead where it is).
  const seeks = k >= 0 && job.sought && !player.playing && search.hitTimes[k] !== f.pos;
  // A match kept where the last key centred it is read there before anything is written, and the
  // rows in sight with it: the task then lays nothing out, and the frame once. The playhead's move
  // to it moves no row.
  const still = k >= 0 && !search.only && search.who === speakerBar.speaker
    ? transcriptView.centredStill(matchKey(search.hits[k])) : null;
  transcriptView.mark(job.rows, new Set(search.hits.filter((h) => h.hi < 0).map((h) => h.i)));
  applyOnly();
  // The bar changes with the speaker found alone.
  if (search.who !== speakerBar.speaker) drawBar();
  if (k >= 0) {
    if (seeks) seek(search.hitTimes[k], false, 'match');
    goHit(k, true, false, !!still);
  }
  // A key is answered with the rows in sight where the match took the transcript; the rows
  // within reach follow after the frame.
  transcriptView.markNear(true, still);
}

// What is centred for a match: its row and where in it it starts.
function matchKey(h) {
  if (h.hi < 0) return `${h.i}`;
  const m = matchesIn(current().segments[h.i])[h.hi];
  return `${h.i}.${m ? m[0] : -1}`;
}

// The last match whose time is at or before t; -1 for none.
function passedAt(time) {
  let lo = 0;
  let hi = search.hitTimes.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (search.hitTimes[mid] <= time) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// count: false when the caller draws the count itself, after it has measured the rows in sight.
// still: the match is where it was centred, as read before the task's writes.
function goHit(k, scroll, count = true, still = false) {
  search.hitAt = k;
  const h = k >= 0 && k < search.hits.length ? search.hits[k] : null;
  const target = transcriptView.currentMatch(h);
  if (scroll && h) {
    search.onlyBack = null;
    if (target) {
      transcriptView.centre(target, false, matchKey(h), still);
      transcriptView.markNear(false);
    }
  }
  if (count) findCount();
}

function stepHit(d) {
  finishFind();
  if (!search.hits.length) return;
  const k = (search.hitAt + d + search.hits.length) % search.hits.length;
  // The seek first: its own follow lands on the last of matches sharing a time; the step wins.
  seek(search.hitTimes[k], false, 'match');
  goHit(k, true);
}

function followHit(time, jump) {
  if (!search.hits.length) return;
  const k = passedAt(time);
  if (!jump && k === search.passed) return;
  search.passed = k;
  goHit(Math.max(0, k), false);
}

// Sets what differs only: a search draws the count more than once, and each change costs the
// header a layout.
function put(el, prop, value) {
  if (el[prop] !== value) el[prop] = value;
}


function findCount() {
  const on = finding();
  const n = $('find-n');
  put(n, 'textContent', on ? `${search.hitAt + 1}/${search.hits.length}` : '');
  put(n, 'hidden', !on);
  $('find-box').classList.toggle('has-query', on);
  for (const id of ['find-prev', 'find-next', 'find-clear']) put($(id), 'hidden', !on);
  showWho();
  showOnly(on);
  put($('find-prev'), 'disabled', search.hits.length < 2);
  put($('find-next'), 'disabled', search.hits.length < 2);

  // Stepping draws only the ticks of the match left and the match taken; new matches have their
  // ticks drawn after the frame that shows the count and the marks.
  if (ticksNow()) {
    if (search.ticks.at !== search.hitAt) {
      untick(search.ticks.at);
      tick(search.hitAt);
      search.ticks.at = search.hitAt;
    }
  } else {
    search.ticksLater = true;
    findBusy();
    ticksAfterFrame();
  }
}

function tickKey() {
  const f = current();
  return [f && f.duration > 0 ? f.duration : 0, search.laneWidth || 2000];
}

// Whether the ticks drawn are those of the matches, the length and the lane's width.
function ticksNow() {
  return !!search.ticks && !search.ticks.going && sameTicks(search.ticks);
}

function sameTicks(ticks) {
  const key = tickKey();
  return ticks.hits === search.hits && ticks.key.every((v, i) => v === key[i]);
}

// A tick a pixel (the first match's), and the current match's beside it when another took its
// pixel. The ticks of pixels drawn before are kept and given their new match, so that a key
// typed on changes few elements. Thousands of matches are drawn a slice at a time, each a task
// of its own: the ticks fill from the start of the lane, those of the search before giving
// way as they go.
function drawTicks() {
  const was = search.ticks;
  if (was && sameTicks(was)) return;
  const lane = $('ticks');
  const old = new Map(was ? was.px : []);
  const gone = was ? (was.extra ? [was.extra] : []) : [...lane.children];
  if (was && was.going) {
    for (const [px, el] of was.going.old) old.set(px, el);
    gone.push(...was.going.gone);
  }
  const going = { k: 0, old, gone, next: lane.firstChild, lastPx: -Infinity, inOrder: true };
  search.ticks = { hits: search.hits, key: tickKey(), at: search.hitAt, els: new Map(), owns: new Set(), px: new Map(),
    extra: null, len: tickKey()[0], going };
  tickSlice(going);
}

function tickSlice(going) {
  const ticks = search.ticks;
  if (!ticks || ticks.going !== going) return;
  const lane = $('ticks');
  const { len } = ticks;
  const width = ticks.key[1];
  const until = performance.now() + FIND_MS;
  const place = (k, px, own) => {
    let el = own ? going.old.get(px) : null;
    // Ticks kept stay in their order only while the times go up, and while the lane holds the
    // place they go before.
    if (going.next && going.next.parentNode !== lane) {
      going.next = null;
      going.inOrder = false;
    }
    if (el) {
      going.old.delete(px);
      going.next = el.nextSibling;
    } else {
      el = document.createElement('i');
      lane.insertBefore(el, going.next);
    }
    const left = tickLeft(k, len);
    if (el.style.left !== left) el.style.left = left;
    el.dataset.k = String(k);
    el.classList.toggle('is-on', k === ticks.at);
    ticks.els.set(k, el);
    if (own) ticks.px.set(px, el);
    else ticks.extra = el;
  };
  if (len) {
    for (; going.k < search.hits.length; going.k++) {
      const k = going.k;
      if (k % 256 === 0 && k && performance.now() > until) {
        setTimeout(() => tickSlice(going), 0);
        return;
      }
      const px = Math.round((search.hitTimes[k] / len) * width);
      if (!ticks.px.has(px)) {
        if (px < going.lastPx) going.inOrder = false;
        going.lastPx = px;
        ticks.owns.add(k);
        place(k, px, true);
      } else if (k === ticks.at) {
        place(k, px, false);
      }
    }
  }
  ticks.going = null;
  findBusy();
  for (const el of going.old.values()) el.remove();
  for (const el of going.gone) if (el !== ticks.extra) el.remove();
  if (!going.inOrder) lane.replaceChildren(...[...ticks.els].sort((x, y) => x[0] - y[0]).map((x) => x[1]));
  $('strip').classList.toggle('has-ticks', !!len && search.hits.length > 0);
  // The current match may have changed while the ticks were drawn.
  if (ticks.at !== search.hitAt) {
    untick(ticks.at);
    tick(search.hitAt);
    ticks.at = search.hitAt;
  }
}

function tickLeft(k, len) {
  return `${((search.hitTimes[k] / len) * 100).toFixed(3)}%`;
}

// The match left: its tick goes unless it holds its pixel.
function untick(k) {
  const el = search.ticks.els.get(k);
  if (!el) return;
  if (search.ticks.owns.has(k)) {
    el.classList.remove('is-on');
  } else {
    el.remove();
    search.ticks.els.delete(k);
    if (search.ticks.extra === el) search.ticks.extra = null;
  }
}

// The match taken: its tick is drawn, in its place among the others, even on a pixel taken.
function tick(k) {
  if (k < 0 || k >= search.hits.length || !search.ticks.len) return;
  let el = search.ticks.els.get(k);
  if (!el) {
    el = document.createElement('i');
    el.style.left = tickLeft(k, search.ticks.len);
    el.dataset.k = String(k);
    let next = null;
    for (const [j, e] of search.ticks.els) if (j > k && (!next || j < Number(next.dataset.k))) next = e;
    $('ticks').insertBefore(el, next);
    search.ticks.els.set(k, el);
    search.ticks.extra = el;
  }
  el.classList.add('is-on');
}

// What waits for the frame after a key or a step: the ticks of new matches.
function ticksAfterFrame() {
  if (search.afterQueued) return;
  search.afterQueued = true;
  afterFrame(() => {
    search.afterQueued = false;
    if (search.ticksLater) {
      search.ticksLater = false;
      drawTicks();
      findBusy();
    }
  });
}

// The speaker found, before the field, and pressed among the names under the strip.
function showWho() {
  const f = current();
  const b = $('find-who');
  put(b, 'hidden', !search.who);
  $('find-box').classList.toggle('has-who', !!search.who);
  if (search.who && f) {
    const name = nameOf(f, search.who);
    const html = `<span>${markHtml(search.who)}<span dir="auto">${esc(name)}</span></span>` + ICON.x;
    if (search.markup.get(b) !== html) {
      search.markup.set(b, html);
      b.innerHTML = html;
    }
    const label = t('find.who_remove', { name });
    put(b, 'title', label);
    if (b.getAttribute('aria-label') !== label) b.setAttribute('aria-label', label);
  }
  for (const c of $('chips').querySelectorAll('.vs-chip')) {
    const pressed = String(Number(c.dataset.s) === search.who);
    if (c.getAttribute('aria-pressed') !== pressed) c.setAttribute('aria-pressed', pressed);
  }
}

function showOnly(on) {
  if (!on) {
    search.only = false;
    search.onlyBack = null;
  }
  const f = current();
  put($('only-track'), 'hidden', !(on && f && modeOf(f) === 'review'));
  const b = $('only');
  if (b.getAttribute('aria-pressed') !== String(search.only)) b.setAttribute('aria-pressed', String(search.only));
  const html = ICON.check + `<span>${esc(t('find.only'))}</span>`;
  if (search.markup.get(b) !== html) {
    search.markup.set(b, html);
    b.innerHTML = html;
  }
  put(b, 'title', t(search.only ? 'find.only_all' : 'find.only_show'));
}

// ---- only matches ----------------------------------------------------------------------------

function shownRows(f) {
  const rows = new Set();
  if (!search.query && search.who) f.segments.forEach((s, i) => s.speaker === search.who && rows.add(i));
  for (const h of search.hits) if (h.hi >= 0) rows.add(h.i);
  return rows;
}

// The rows shown alone while Only matches is on; the view draws them so.
function applyOnly() {
  const f = current();
  if (f) transcriptView.showOnly(search.only && finding() ? shownRows(f) : null);
}

function onlyMoved() {
  search.onlyBack = null;
}

function toggleOnly() {
  finishFind();
  const f = current();
  if (!f || !finding()) return;
  const h = search.hits[search.hitAt];
  const sight = (r) => r && r.isConnected && !r.hidden && transcriptView.inSight(r);
  const playing = transcriptView.playhead().row;
  // The match in sight, else the playhead's row, else the first row in sight.
  let place = transcriptView.placeOf(h && transcriptView.inSight(h.i) ? h.i : sight(playing) ? playing : null);
  if (!search.only) {
    const following = player.playing && sight(playing);
    const show = shownRows(f);
    if (place && !show.has(at(f.segments, place.t))) {
      const inside = transcriptView.placeOf(null, (j) => show.has(j));
      if (inside) {
        place = inside;
      } else {
        const i = at(f.segments, place.t);
        const list = [...show].sort((a, b) => a - b);
        let j = list.find((x) => x > i);
        if (j === undefined) j = list[list.length - 1];
        const top = $('transcript').getBoundingClientRect().top;
        place = j === undefined ? null : { t: f.segments[j].start, top: Math.max(place.top, top) };
      }
    }
    search.onlyBack = place ? Object.assign({ following }, place) : null;
  } else if (search.onlyBack) {
    place = search.onlyBack.following && playing && playing.isConnected
      ? { t: Number(playing.dataset.t), top: search.onlyBack.top } : search.onlyBack;
    search.onlyBack = null;
  }
  search.only = !search.only;
  applyOnly();
  showOnly(true);
  transcriptView.toPlace(f, place);
  nowBtn();
}

function clearFind() {
  $('find').value = '';
  search.who = 0;
  search.only = false;
  search.onlyBack = null;
  runFind(false);
}

// Emptied whenever the work screen is built for a file or a mode.
function resetFind() {
  setJob(null);
  $('find').value = '';
  search.query = '';
  search.who = 0;
  search.only = false;
  search.onlyBack = null;
  search.hits = [];
  search.hitTimes = [];
  search.hitAt = -1;
  search.passed = -1;
  findCount();
}

// After the transcript is drawn anew: the search again, at the same match.
function refind() {
  if (!finding()) return;
  const k = search.hitAt;
  runFind(false, true);
  if (k >= 0 && k < search.hits.length) goHit(k, false);
}

(() => {
  const field = $('find');
  field.addEventListener('input', () => runFind(true));
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      stepHit(e.shiftKey ? -1 : 1);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      clearFind();
      field.blur();
    } else if (e.key === 'Backspace' && !field.value && search.who) {
      e.preventDefault();
      clearFind();
    }
  });
  const button = (id, act) => $(id).addEventListener('click', (e) => {
    e.preventDefault();
    act();
  });
  button('find-prev', () => stepHit(-1));
  button('find-next', () => stepHit(1));
  button('find-clear', () => {
    clearFind();
    field.blur();
  });
  button('find-who', () => {
    search.who = 0;
    runFind(false);
    field.focus({ preventScroll: true });
  });
  $('only').addEventListener('click', () => toggleOnly());

  const lane = $('ticks');
  lane.addEventListener('click', (e) => {
    const f = current();
    if (!f || !(f.duration > 0) || !search.hits.length) return;
    const r = lane.getBoundingClientRect();
    let best = -1;
    let bestGap = 16;
    for (let k = 0; k < search.hits.length; k++) {
      const gap = Math.abs(e.clientX - (r.left + (search.hitTimes[k] / f.duration) * r.width));
      if (gap < bestGap) {
        bestGap = gap;
        best = k;
      }
    }
    if (best < 0) return;
    seek(search.hitTimes[best], false, 'match');
    goHit(best, true);
  });
  new ResizeObserver((entries) => {
    const w = Math.round(entries[entries.length - 1].contentRect.width);
    if (w === search.laneWidth) return;
    search.laneWidth = w;
    if (search.hits.length) findCount();
  }).observe(lane);

  const tr = $('transcript');
  for (const type of ['wheel', 'pointerdown', 'touchmove']) tr.addEventListener(type, onlyMoved, { passive: true });
  const scrolls = new Set(['PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'Home', 'End', ' ']);
  document.addEventListener('keydown', (e) => {
    if (scrolls.has(e.key) && !(e.target instanceof Element && e.target.closest('button, input, select, textarea'))) {
      onlyMoved();
    }
  });
})();

// Ctrl+F: into the field, its words selected.
function openFind() {
  if (shown() !== 'work' || !current() || $('find-row').hidden) return;
  const field = $('find');
  field.focus();
  field.select();
}
