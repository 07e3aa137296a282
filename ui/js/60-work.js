// The work screen: one file, its strip and its transcript.

let mainKey = '';        // what the screen was last built for: id, mode and step
let builtId = null;      // the file the screen was last built for, and in which mode
let builtMode = '';
let turnsDrawn = false;  // whether the transcript was drawn with the speakers' turns
let timeCharsShown = 0;  // the characters of a row's time the transcript is drawn for

const NAME_FLOOR = 160;
const FIND_ROOM = 424;   // the field with its count and arrows, a gap, and Only matches
const AT_END = 48;       // a reader this close to the transcript's foot follows its end

function modeOf(f) {
  if (f.step === 'waiting') return 'waiting';
  if (busy(f)) return 'running';
  if (f.step === 'error') return 'error';
  return 'review';
}

function playable(f) {
  return !!f && !!f.audio && !f.audioWhy;
}

// The spinner runs only until the ring has progress to show.
function spins(f, mode) {
  return mode === 'running' && !(f.step === 'transcribing' && f.done > 0);
}

function stoppedAt(f) {
  return t('status.stopped_at', { pct: percent(f.done) + '%' });
}

function fileTip(f) {
  return f.model ? f.path + '\n' + t('work.made_by', { model: f.model, time: clock(f.took) }) : f.path;
}

function atEnd(el) {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= AT_END;
}

// ---- the screen ------------------------------------------------------------------------------

function renderWork() {
  if (!current() && files.length) sel = files[0].id;
  showMain();
  ripen();
}

function showMain(segs) {
  const f = current();
  if (!f) return;
  const mode = modeOf(f);
  const key = `${f.id} ${mode} ${f.step}`;
  if (key !== mainKey) buildMain(f, mode, key);
  else if (mode === 'running') {
    if (Array.isArray(segs) && segs.length) appendSegs(f, segs);
    updateRunning(f);
  }
}

function buildMain(f, mode, key) {
  const tr = $('transcript');
  const toTop = f.id !== builtId || (builtMode === 'running' && mode === 'review' && atEnd(tr));
  const keep = tr.scrollTop;
  // The reader's place is read from the rows drawn, and a run's rows go, before the rest of the
  // screen changes: after that every size read (the header's, the transcript's width) laid out
  // all the rows of a long run again.
  const whole = mode === 'review' ? wholeAround(f, tr) : ALL_WHOLE;
  if (builtMode !== 'review' || builtId !== f.id) {
    tr.replaceChildren();
    rowsDrawn();
  }
  mainKey = key;
  builtId = f.id;
  builtMode = mode;
  pausePlayback();

  $('title').innerHTML = cutName(f.name);
  $('title').title = fileTip(f);
  resetFind();
  $('stop').disabled = false;
  updateHead(f, mode);

  const review = mode === 'review';
  $('strip-wrap').hidden = mode === 'error';
  for (const id of ['transport', 'time', 'vol-box']) $(id).hidden = !review;
  for (const id of ['prog', 'pace']) $(id).hidden = review;
  $('dur').textContent = f.duration ? lengthOf(f) : '';

  const wave = $('wave');
  const btn = $('wavebtn');
  if (review) {
    for (const a of ['role', 'aria-label', 'aria-valuemin', 'aria-valuemax', 'aria-valuenow']) wave.removeAttribute(a);
    btn.setAttribute('aria-label', t('wave.jump'));
  } else {
    wave.setAttribute('role', 'progressbar');
    wave.setAttribute('aria-label', t('wave.progress'));
    wave.setAttribute('aria-valuemin', '0');
    wave.setAttribute('aria-valuemax', '100');
    btn.removeAttribute('aria-label');
  }
  btn.disabled = !(review && playable(f));
  updateSpeakers();
  wave.classList.toggle('is-off', review && !playable(f));

  renderTranscript(f, mode, whole);
  tr.scrollTop = toTop ? 0 : keep;
  drawMainWave();
  if (review) {
    loadAudio(f);
    showTime(f.pos);
    if (f.finding) showFinding(f);
  } else if (mode === 'running') {
    updateRunning(f);
  }
}

// The header offers one action at a time: Stop while it works, Copy and Save as once finished.
function updateHead(f, mode) {
  const has = f.segments.length > 0;
  const review = mode === 'review';
  $('find-row').hidden = !(review && has);
  const copy = $('copy');
  copy.hidden = !review;
  copy.disabled = !has;
  $('spin').hidden = !spins(f, mode);
  const save = $('save-as');
  save.hidden = !review;
  save.disabled = !has;
  const again = $('again');
  const gone = f.problem && (f.problem.key === 'decode.not_found' || f.problem.key === 'decode.not_media');
  again.hidden = !(f.step === 'stopped' || (f.step === 'error' && !gone));
  again.title = f.step === 'stopped' ? stoppedAt(f) : '';
  $('stop').hidden = mode !== 'running';
  placeFind();
}

// Where the search row and the name go: the header while it has room for them, else the
// lines under it.
function placeFind() {
  const head = $('head');
  const row = $('find-row');
  const title = $('title');
  const spin = $('spin');
  const cs = getComputedStyle(head);
  const room = head.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  const gap = parseFloat(cs.columnGap) || 10;
  let buttons = 0;
  let count = 0;
  for (const id of ['back', 'spk', 'copy', 'again', 'save-as', 'stop']) {
    const w = $(id).offsetWidth;
    if (w) {
      buttons += w;
      count++;
    }
  }
  buttons += gap * (count + 1);
  const below = buttons + gap + FIND_ROOM + NAME_FLOOR > room;
  if (below) {
    if (row.parentNode !== $('spk-line')) $('spk-line').append(row);
  } else if (row.parentNode !== head || row.nextElementSibling !== $('spk')) {
    head.insertBefore(row, $('spk'));
  }
  const nameLine = buttons + NAME_FLOOR > room;
  if (nameLine) {
    if (title.parentNode !== $('head-name')) $('head-name').append(title, spin);
  } else if (title.parentNode !== head) {
    const grow = head.querySelector('.vs-grow');
    head.insertBefore(title, grow);
    head.insertBefore(spin, grow);
  }
  $('head-name').hidden = !nameLine;
  title.style.minWidth = '';
  if (!nameLine && !below) {
    const full = [...title.children].reduce((w, el) => w + el.scrollWidth, 0) || title.scrollWidth;
    title.style.minWidth = Math.max(0, Math.min(room - buttons - gap - FIND_ROOM, full)) + 'px';
  }
  showSpkLine();
}

function showSpkLine() {
  const row = $('find-row');
  const findHere = row.parentNode === $('spk-line') && !row.hidden;
  $('spk-line').hidden = !findHere && !$('chips').children.length;
}

function updateRunning(f) {
  const going = f.step === 'transcribing';
  const done = going ? Math.min(1, Math.max(0, f.done || 0)) : 0;
  $('pct').textContent = percent(done) + '%';
  $('prog').style.setProperty('--done', done * 100 + '%');
  $('spin').hidden = !spins(f, 'running');
  let pace = '';
  if (f.step === 'reading') pace = t('status.reading');
  else if (f.step === 'loading') pace = preparing ? t('model.preparing_pc') : t('status.loading');
  else if (going && f.done > 0 && f.pace > 0) pace = realTime(f.pace, 1);
  $('pace').textContent = pace;
  $('prog').title = going && f.eta > 0 ? timeLeft(f.eta) : '';
  $('dur').textContent = f.duration ? lengthOf(f) : '';
  const wave = $('wave');
  const drawn = waves.get(wave);
  if (!drawn || !samePeaks(drawn.peaks, f.peaks)) drawMainWave();
  else {
    setHead(wave, done);
    drawBar();
  }
  wave.setAttribute('aria-valuenow', String(percent(done)));
}

$('stop').addEventListener('click', () => {
  const f = current();
  if (!f) return;
  $('stop').disabled = true;
  SHELL.invoke('stop', { id: f.id }).catch(() => {});
});

$('back').addEventListener('click', () => back());

$('again').addEventListener('click', () => {
  const f = current();
  if (f) again(f);
});

new ResizeObserver(() => {
  if (viewName() === 'work' && current()) placeFind();
}).observe($('head'));

// ---- the transcript --------------------------------------------------------------------------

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

// A row's text with its words and the search's marks.
function bodyHtml(s, i) {
  const text = String(s.text || '');
  const words = wordSpans(s);
  const hits = matchesIn(s, i);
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
// row's name and text alone, without time, buttons, words or marks, until it comes near sight.
function segHtml(f, s, i, filling, turn = -1, dot = false, spk = false, name = '', dotHtml = '', bare = false) {
  let attrs = `class="vs-seg${turn >= 0 && i > 0 ? ' vs-turn' : ''}" data-i="${i}" data-t="${esc(String(s.start))}"`;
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
    const who = turn >= 0 ? `<b class="vs-bare-name">${esc(nameOf(f, n))}:</b>` : '';
    return `<div ${attrs.replace('"vs-seg', '"vs-seg is-bare')}>${who}${esc(String(s.text || ''))}</div>`;
  }
  return `<div ${attrs}>${segInner(f, s, i, filling, name, dotHtml)}</div>`;
}

function segInner(f, s, i, filling, name, dotHtml) {
  const time = tc(s.start, f);
  const label = esc(t('seg.play_from', { time }));
  const title = filling ? '' : ` title="${esc(t('seg.play_here'))}"`;
  return `<div class="vs-seg-times"><button type="button" class="vs-seg-t" tabindex="-1"` +
    ` aria-label="${label}"${title}>${esc(time)}</button>${dotHtml}</div><p>${name}${bodyHtml(s, i)}</p>`;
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

// The rows and blocks drawn, in order; kept as lists because a live collection walked the
// transcript's elements from its start again after every change.
let rowList = null;
let blockList = null;

function segRows() {
  if (!rowList) rowList = Array.from($('transcript').getElementsByClassName('vs-seg'));
  return rowList;
}

function segBlocks() {
  if (!blockList) blockList = Array.from($('transcript').getElementsByClassName('vs-blk'));
  return blockList;
}

function rowsDrawn() {
  rowList = null;
  blockList = null;
}

// A finished transcript's rows come in blocks of BLOCK rows that the web view lays out and
// paints only near sight. A block not yet drawn takes a size guessed from its text.
const BLOCK = 32;
const CHAR_W = 8.1;      // the mean width of a character of the transcript's text, in px
const LINE_H = 17 * 1.6;

function blockGuess(f, from, to, lineW, narrow, shown) {
  const segs = f.segments;
  let h = 0;
  for (let i = from; i < to; i++) {
    const s = segs[i];
    const turn = shown && turnStarts(segs, i);
    const chars = String(s.text || '').length + (turn ? nameOf(f, spkOf(s)).length + 2 : 0);
    h += 12 + LINE_H * Math.max(1, Math.ceil((chars * CHAR_W) / lineW));
    if (narrow) h += 20;
    if (i > 0 && turn) h += 16;
  }
  return Math.round(h);
}

// While the page is idle after a transcript is drawn, its rows' lower case and words are found
// for the search to come, a few at a time, so that the first key typed finds them ready.
let warming = null;
const IDLE_MS = 4;        // an idle slice of work
const idleLater = window.requestIdleCallback ? (fn) => requestIdleCallback(fn) : (fn) => setTimeout(fn, 0);

function warmFind(f) {
  warming = f;
  const drawing = drawings;
  let i = 0;
  const step = () => {
    if (warming !== f || current() !== f) return;
    const segs = f.segments;
    const until = performance.now() + IDLE_MS;
    while (i < segs.length && performance.now() < until) {
      const end = Math.min(segs.length, i + 16);
      for (; i < end; i++) {
        loweredOf(segs[i]);
        wordSpans(segs[i]);
      }
    }
    if (i < segs.length) {
      idleLater(step);
    } else {
      corpusOf(segs);
      if (drawing === drawings) {
        readyFor = { f, drawing };
        ripen();
      }
    }
  };
  idleLater(step);
}

// Then the transcript around the reader's place is made ready, a block at a time, nearest first:
// its rows drawn bare are drawn whole, and blocks not yet measured are laid out once, so that a
// first scroll or the playhead's following meets them as a second pass would. It reaches RIPE
// blocks each way, and follows the reader to a new place: every row made whole makes each later
// layout of the transcript dearer, and a transcript of many hours would take long. It waits
// while the reader scrolls, types or resizes the window, and stops when the rows drawn, the file
// or Only matches change, or the screen is left.
let drawings = 0;         // transcripts drawn: work on one drawn before stops
let readyFor = null;      // {f, drawing}: the transcript whose search was warmed
let ripening = null;      // the work going on: {f, drawing, frame, placed}, null when there is none
let busyAt = -Infinity;   // when the reader last scrolled, typed, pressed or resized
let ownTop = -1;          // a scroll position the page set itself: its scroll event is no reader's
const QUIET_MS = 250;     // how long the reader is left alone after they last did something
const PLAYING_MS = 1000;
const RIPE = 20;

function ripen() {
  const f = current();
  if (!readyFor || readyFor.f !== f || readyFor.drawing !== drawings) return;
  if (ripening && ripening.drawing === drawings && ripening.f === f) return;
  const job = { f, drawing: drawings, frame: 0 };
  ripening = job;
  sliceAfterFrame(job);
}

// The next slice after a frame has been drawn (the transcript's first, or one that took the
// sizes of blocks the page placed), looked at by a timer: a timer pending shows work left.
function sliceAfterFrame(job) {
  const frame = ++job.frame;
  requestAnimationFrame(() => {
    if (job.frame === frame) job.frame = 0;
  });
  const wait = () => {
    if (ripening !== job) return;
    if (job.frame) setTimeout(wait, 8);
    else ripenStep(job);
  };
  setTimeout(wait, 8);
}

function ripenStep(job) {
  if (ripening !== job) return;
  const tr = $('transcript');
  if (current() !== job.f || drawings !== job.drawing || !watched || viewName() !== 'work' ||
      tr.classList.contains('is-only')) {
    ripening = null;
    return;
  }
  // Playing, every frame shows the playhead: the work waits, and is looked at again now and then.
  if (playing) {
    setTimeout(() => ripenStep(job), PLAYING_MS);
    return;
  }
  const quiet = Math.max(busyAt, glideAt) + QUIET_MS - performance.now();
  if (quiet > 0) {
    setTimeout(() => ripenStep(job), quiet);
    return;
  }
  // Blocks the page has just placed itself move no rows in sight when measured: the observer
  // takes their sizes in the next frame. A frame gone by without it, nothing is left to take.
  if (blocksPlaced) {
    if (!job.placed) {
      job.placed = true;
      sliceAfterFrame(job);
      return;
    }
    blocksPlaced = false;
  }
  job.placed = false;
  const box = tr.getBoundingClientRect();
  const blocks = segBlocks();
  if (!box.height || !blocks.length) {
    ripening = null;
    return;
  }
  measuredAt(tr.clientWidth);
  const until = performance.now() + IDLE_MS;
  const more = () => idleLater(() => ripenStep(job));
  const mid = Math.min(blocks.length - 1, firstEndingBelow(blocks, box.top));
  for (let d = 0; d < RIPE && (mid + d < blocks.length || mid - d > 0); d++) {
    for (const k of [mid + d, mid - 1 - d]) {
      if (k < 0 || k >= blocks.length) continue;
      const b = blocks[k];
      const end = Math.min(watched.length, (k + 1) * BLOCK);
      for (let i = k * BLOCK; i < end; i++) {
        if (!bare.has(i)) continue;
        if (performance.now() > until) return more();
        markRow(i);
      }
      if (measured.has(b)) continue;
      if (performance.now() > until) return more();
      measureBlock(tr, b, b.getBoundingClientRect().top < box.top - 0.5);
    }
  }
  ripening = null;
}

for (const type of ['wheel', 'pointerdown', 'keydown', 'input', 'touchmove']) {
  window.addEventListener(type, () => { busyAt = performance.now(); }, { capture: true, passive: true });
}

window.addEventListener('resize', () => {
  busyAt = performance.now();
  ripen();
});

$('transcript').addEventListener('scroll', () => {
  if ($('transcript').scrollTop !== ownTop) busyAt = performance.now();
  ownTop = -1;
  ripen();
}, { passive: true });

// The index of the first element of `list`, in order down the screen, whose bottom is below y
// (list.length for none), found by halving.
function firstEndingBelow(list, y) {
  let lo = 0;
  let hi = list.length - 1;
  let first = list.length;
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

// The index of the first row shown whose bottom is below y on the screen (rows.length for
// none): blocks are halved first, so that only the rows of one block are measured.
function firstRowBelow(y) {
  const rows = segRows();
  const blocks = segBlocks();
  let first;
  const only = $('transcript').classList.contains('is-only');
  if (!blocks.length && only) first = 0;
  else {
    first = firstEndingBelow(blocks.length ? blocks : rows, y);
    if (!blocks.length) return first;
    first *= BLOCK;
  }
  for (let i = first; i < rows.length; i++) {
    if (!rows[i].hidden && rows[i].getBoundingClientRect().bottom > y) return i;
  }
  return rows.length;
}

// A block drawn for the first time takes its own size for the guess: when it starts above
// the transcript's top (it is drawn as it comes into sight from above), the rows in sight are
// kept where they were. Sizes that the page changes itself (Only matches) are placed by it.
const blockSizes = new WeakMap();
let builtFor = null;     // the file whose rows the transcript holds
let blocksPlaced = false;
let glideAt = -1;        // when a smooth scroll last moved: a scroll set meanwhile would end it
const grownAtFoot = new WeakSet();

const blockWatch = new ResizeObserver((entries) => {
  const tr = $('transcript');
  const top = tr.getBoundingClientRect().top;
  let by = 0;
  for (const e of entries) {
    const h = e.borderBoxSize && e.borderBoxSize[0] ? e.borderBoxSize[0].blockSize : e.contentRect.height;
    const was = blockSizes.get(e.target);
    blockSizes.set(e.target, h);
    // A block that grew by rows added at its foot moved nothing above them.
    if (grownAtFoot.delete(e.target)) continue;
    if (blocksPlaced || was === undefined || was === h || !e.target.isConnected) continue;
    if (performance.now() - glideAt < 250) continue;
    if (e.target.getBoundingClientRect().top < top - 0.5) by += h - was;
  }
  blocksPlaced = false;
  if (by) tr.scrollTop += by;
});

// The web view lays out a block that comes near sight a frame or more after the scroll that
// brought it, and draws no frame for that alone: a read of the rows' places meanwhile saw them
// moved before blockWatch put them back. So a block within two transcript heights of sight is
// laid out once by the page, in a frame of its own, and keeps that size as its guess; one above
// the view keeps the rows in sight where they were.
const NEAR = 2;
let measured = new WeakSet();
let measuredWidth = -1;
const queueMeasure = onceAFrame(() => measureNear());

function measureNear() {
  const tr = $('transcript');
  const blocks = segBlocks();
  const box = tr.getBoundingClientRect();
  // With Only matches a block's guess stays that of all its rows, as the page lays them out.
  if (!blocks.length || !box.height || tr.classList.contains('is-only')) return;
  measuredAt(tr.clientWidth);
  const from = box.top - NEAR * box.height;
  const to = box.bottom + NEAR * box.height;
  for (let i = firstEndingBelow(blocks, from); i < blocks.length; i++) {
    const b = blocks[i];
    const r = b.getBoundingClientRect();
    if (r.top >= to) break;
    if (!measured.has(b)) measureBlock(tr, b, r.top < box.top - 0.5);
  }
}

// Blocks are measured again at a new width.
function measuredAt(width) {
  if (width === measuredWidth) return;
  measuredWidth = width;
  measured = new WeakSet();
}

// A block the web view skips laid out once, its size kept as its guess; one above the view
// (above) moves the view by as much as it changed, so that the rows in sight stay put.
function measureBlock(tr, b, above) {
  measured.add(b);
  if (!skipped(b)) return;
  b.style.contentVisibility = 'visible';
  const h = b.getBoundingClientRect().height;
  b.style.contentVisibility = '';
  b.style.containIntrinsicSize = `auto none auto ${h}px`;
  const was = blockSizes.get(b);
  blockSizes.set(b, h);
  if (blocksPlaced || was === undefined || was === h || performance.now() - glideAt < 250) return;
  if (above) {
    tr.scrollTop += h - was;
    ownTop = tr.scrollTop;
  }
}

// Whether the web view skips a block's rows for now: one it has drawn keeps the size it had.
function skipped(b) {
  for (let r = b.firstElementChild; r; r = r.nextElementSibling) {
    if (!r.hidden) return !r.checkVisibility({ contentVisibilityAuto: true });
  }
  return false;
}

$('transcript').addEventListener('scroll', queueMeasure, { passive: true });

// Rows drawn whole at the top and around the reader's place; the others are drawn bare and
// whole as they come within a transcript's height of sight.
const WHOLE_ROWS = 120;

function wholeAround(f, tr) {
  const place = tr.scrollTop > 0 ? placeOf(null) : null;
  const a = place ? Math.max(0, at(f.segments, place.t) - WHOLE_ROWS / 4) : 0;
  return (i) => i < WHOLE_ROWS || (i >= a && i < a + WHOLE_ROWS);
}

// A transcript that fills comes in blocks too, its rows all whole: each new row then lays out
// the rows of its own block, not the whole transcript.
const ALL_WHOLE = () => true;

function renderTranscript(f, mode, whole = mode === 'review' ? wholeAround(f, $('transcript')) : ALL_WHOLE) {
  const tr = $('transcript');
  tr.classList.toggle('is-live', mode === 'running');
  timeCharsShown = timeChars(f);
  tr.classList.remove('is-only');
  onlyDrawn = false;
  turnsDrawn = spkShown(f);
  tr.style.setProperty('--time-chars', String(timeCharsShown));
  // Drawn again (a new time format, speaker edits), the blocks keep the sizes they had.
  const sizes = builtFor === f && segRows().length === f.segments.length ? segBlocks().map((b) => blockSizes.get(b)) : [];
  builtFor = f;
  drawings++;
  blocksPlaced = true;
  blockWatch.disconnect();
  tr.innerHTML = rowsHtml(f, mode === 'running', 0, whole, sizes) + (mode === 'review' ? statsHtml(f) : '');
  rowsDrawn();
  for (const b of segBlocks()) blockWatch.observe(b);
  if (mode === 'review') queueMeasure();
  forgetPlayhead();
  watchRows(mode === 'review' ? segRows() : [], whole);
  if (mode === 'review') warmFind(f);
  if (mode === 'running') {
    liveRow = null;
    markLive();
  }

  let msg = '';
  if (mode === 'waiting') msg = t('status.waiting');
  else if (mode === 'error') msg = failure(f);
  else if (mode === 'review' && !f.segments.length) {
    msg = t(f.step === 'stopped' ? 'status.no_speech_stopped' : 'status.no_speech');
  } else if (mode === 'review' && f.step === 'stopped') {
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
let liveRow = null;

function markLive() {
  const rows = segRows();
  const last = rows[rows.length - 1] || null;
  if (liveRow && liveRow !== last) {
    liveRow.classList.remove('is-current');
    for (const el of liveRow.querySelectorAll('.vs-now')) el.classList.remove('vs-now');
  }
  liveRow = last;
  if (!last) return;
  last.classList.add('is-current');
  const words = last.querySelectorAll('[data-w]');
  if (words.length) words[words.length - 1].classList.add('vs-now');
}

// While the transcript fills, a reader at its foot follows the newest rows. Whether they do is
// read only once they have moved from where following put them.
let tailing = true;
let tailTop = -1;         // where following last put the view

function toTail() {
  const tr = $('transcript');
  if (!tailing || !tr.classList.contains('is-live')) return;
  tr.scrollTop = tr.scrollHeight;
  tailTop = tr.scrollTop;
}

// Places are read first, while the last frame's layout still holds, and the view follows the
// end once in the next frame: each read after a change would lay the transcript out again.
function appendSegs(f, segs) {
  const tr = $('transcript');
  const from = f.segments.length - segs.length;
  if (tr.scrollTop !== tailTop) tailing = atEnd(tr);
  const chars = timeChars(f);
  if (chars !== timeCharsShown) {
    timeCharsShown = chars;
    tr.style.setProperty('--time-chars', String(timeCharsShown));
  }
  if (spkShown(f) !== turnsDrawn) renderTranscript(f, 'running');
  else addRows(f, from);
  followTail();
  // The header changes only with the first rows.
  if (!from) updateHead(f, 'running');
}

const followTail = onceAFrame(() => toTail());

// Rows from `from` on added at the transcript's end: the last block filled up, then new blocks.
// The blocks they went into are laid out at once and keep that size while out of sight, so that
// the transcript's end is where it will be drawn, also for a reader away from it.
function addRows(f, from) {
  const tr = $('transcript');
  const n = f.segments.length;
  const blocks = segBlocks();
  const last = blocks[blocks.length - 1];
  const touched = [];
  const i = last && from % BLOCK ? Math.min(n, from + BLOCK - (from % BLOCK)) : from;
  const fresh = i < n ? rowsHtml(f, true, i, ALL_WHOLE) : '';
  // A block in sight stays drawn: one made visible for a moment is skipped again until the web
  // view next decides what is near sight, at the size it remembered from before it grew.
  const grows = i > from;
  const hidden = grows && skipped(last) ? [last] : [];
  // The row before runs on into the new one when the turn goes on.
  const prev = rowEl(from - 1);
  if (prev && prev.hasAttribute('data-last') && spkOf(f.segments[from]) === spkOf(f.segments[from - 1])) {
    prev.removeAttribute('data-last');
  }
  if (grows) {
    grownAtFoot.add(last);
    last.insertAdjacentHTML('beforeend', rowsHtml(f, true, from, null, [], i));
    touched.push(last);
  }
  if (fresh) {
    const before = tr.lastElementChild;
    tr.insertAdjacentHTML('beforeend', fresh);
    for (let b = before ? before.nextElementSibling : tr.firstElementChild; b; b = b.nextElementSibling) {
      if (!b.classList.contains('vs-blk')) continue;
      blocks.push(b);
      blockWatch.observe(b);
      touched.push(b);
      hidden.push(b);
    }
  }
  for (const b of hidden) b.style.contentVisibility = 'visible';
  const sizes = touched.map((b) => b.getBoundingClientRect().height);
  for (const b of hidden) b.style.contentVisibility = '';
  touched.forEach((b, k) => {
    b.style.containIntrinsicSize = `none ${sizes[k]}px`;
  });
  // The row list grows with the rows instead of being gathered again from the whole transcript.
  if (rowList) {
    for (let k = rowList.length; k < n; k++) rowList.push(blocks[Math.floor(k / BLOCK)].children[k % BLOCK]);
  }
  markLive();
}

// A press notes whether it is a touch on selected text: such a tap only clears the selection.
let pressTouch = false;
let pressSelected = false;

$('transcript').addEventListener('pointerdown', (e) => {
  pressTouch = e.pointerType === 'touch';
  const s = window.getSelection();
  pressSelected = pressTouch && !!s && !s.isCollapsed;
});

$('transcript').addEventListener('click', (e) => {
  const f = current();
  if (!f || !(e.target instanceof Element)) return;
  const who = e.target.closest('.vs-speaker, .vs-sdot');
  if (who) {
    openWho(who, fromKeyboard(e));
    return;
  }
  if (modeOf(f) !== 'review') return;
  const row = e.target.closest('.vs-seg');
  if (!row) return;
  const s = f.segments[Number(row.dataset.i)];
  if (!s) return;
  if (pressTouch) {
    if (pressSelected) {
      window.getSelection().removeAllRanges();
      return;
    }
  } else if (!e.target.closest('.vs-seg-t')) {
    return;
  }
  seek(s.start, true);
});

// ---- the waveform ----------------------------------------------------------------------------

const BAR = 3;
const waves = new WeakMap();     // element -> {peaks, n, k}: what it was drawn from
const ranges = new WeakMap();    // outline -> {seconds, range}

function samePeaks(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function barCount(el) {
  const cs = getComputedStyle(el);
  const inner = el.clientWidth - (parseFloat(cs.paddingLeft) || 0) - (parseFloat(cs.paddingRight) || 0);
  return Math.max(1, Math.floor((inner + 1) / BAR));
}

// The vertical range of an outline, in outline units (16 units are 3 dB): its 10th percentile,
// lowered to 3 dB under the quietest stretch that is not silence, so that long quieter passages
// do not draw as silence.
function rangeOf(peaks, seconds) {
  const n = peaks.length;
  const values = Float64Array.from(peaks, (v) => Number(v) || 0);
  const sorted = values.slice().sort();
  let floor = sorted[Math.floor(n * 0.1)];
  const top = sorted[Math.min(n - 1, Math.floor(n * 0.995))];
  const h = Math.floor(Math.max(n / 20, seconds > 0 ? (150 * n) / seconds : 0));
  if (h > 0 && 2 * h < n) {
    const step = Math.max(1, Math.floor(h / 5));
    for (let c = h; c + h <= n; c += step) {
      const part = values.slice(c - h, c + h).sort();
      const median = part[Math.floor(part.length / 2)];
      if (median > 64 && median - 16 < floor) floor = median - 16;
    }
  }
  return [floor, Math.max(top, floor + 16)];
}

function rangeFor(peaks, seconds) {
  const kept = ranges.get(peaks);
  if (kept && kept.seconds === seconds) return kept.range;
  const range = rangeOf(peaks, seconds);
  ranges.set(peaks, { seconds, range });
  return range;
}

// The bars of an outline across el (the empty strip without one), the playhead at `at`.
function drawWave(el, peaks, at, seconds) {
  const n = barCount(el);
  const has = Array.isArray(peaks) && peaks.length > 0;
  const [lo, hi] = has ? rangeFor(peaks, seconds) : [0, 255];
  const L = has ? peaks.length : 0;
  const frag = document.createDocumentFragment();
  for (let i = 0; i < n; i++) {
    let v = 0;
    if (has) {
      const a = Math.floor((i * L) / n);
      const b = Math.max(a + 1, Math.floor(((i + 1) * L) / n));
      let sum = 0;
      for (let j = a; j < b; j++) sum += Number(peaks[j]) || 0;
      v = Math.min(1, Math.max(0, (sum / (b - a) - lo) / (hi - lo)));
    }
    const bar = document.createElement('i');
    bar.style.setProperty('--v', v.toFixed(4));
    frag.append(bar);
  }
  const head = document.createElement('b');
  head.className = 'head';
  frag.append(head);
  el.replaceChildren(frag);
  el.classList.toggle('is-idle', !has);
  waves.set(el, { peaks: has ? peaks : null, n, k: -1 });
  setHead(el, at);
}

// Moves the playhead; only the bars it passed change.
function setHead(el, at) {
  const w = waves.get(el);
  if (!w || !w.n) return;
  at = Number.isFinite(at) ? Math.min(1, Math.max(0, at)) : 0;
  el.lastElementChild.style.left = (at * 100).toFixed(4) + '%';
  const k = Math.max(0, Math.min(w.n - 1, Math.floor(at * w.n)));
  if (k === w.k) return;
  const bars = el.children;
  const from = w.k < 0 ? 0 : Math.min(w.k, k);
  const to = w.k < 0 ? w.n - 1 : Math.max(w.k, k);
  for (let i = from; i <= to; i++) bars[i].classList.toggle('on', i < k);
  w.k = k;
}

function drawMainWave() {
  const f = current();
  if (viewName() !== 'work' || !f) return;
  const mode = modeOf(f);
  if (mode !== 'error') {
    let at = 0;
    if (mode === 'review') {
      if (f.finding) at = f.finding.done;
      else at = f.duration ? f.pos / f.duration : 0;
    } else if (mode === 'running' && f.step === 'transcribing') {
      at = f.done;
    }
    drawWave($('wave'), mode === 'waiting' ? null : f.peaks, at, f.duration || 0);
  }
  drawBar();
}

// The drop overlay's strip: the same made-up phrase every time, louder in the middle.
function drawDecor(el) {
  const n = barCount(el);
  let seed = 11;
  const frag = document.createDocumentFragment();
  for (let i = 0; i < n; i++) {
    seed = (seed * 9301 + 49297) % 233280;
    const r = seed / 233280;
    const bar = document.createElement('i');
    bar.style.height = Math.round(6 + Math.sin((Math.PI * (i + 0.5)) / n) * (14 + r * 50)) + 'px';
    frag.append(bar);
  }
  el.replaceChildren(frag);
}

let waveWidth = -1;
new ResizeObserver((entries) => {
  const w = entries[entries.length - 1].contentRect.width;
  if (w === waveWidth) return;
  waveWidth = w;
  // A wave drawn since at this width (the screen built while the strip was hidden) stays; the
  // speaker bar follows its own width.
  const drawn = waves.get($('wave'));
  if (drawn && drawn.n === barCount($('wave'))) return;
  if (viewName() === 'work' && current()) drawMainWave();
}).observe($('wave'));

$('wavebtn').addEventListener('click', (e) => {
  const f = current();
  if (fromKeyboard(e) || !f || !f.duration) return;
  const r = $('wave').getBoundingClientRect();
  if (!(r.width > 0)) return;
  seek(((e.clientX - r.left) / r.width) * f.duration, false);
});

$('wavebtn').addEventListener('keydown', (e) => {
  const f = current();
  if (!f || !f.duration) return;
  let to;
  if (e.key === 'ArrowLeft') to = f.pos - 5;
  else if (e.key === 'ArrowRight') to = f.pos + 5;
  else if (e.key === 'Home') to = 0;
  else if (e.key === 'End') to = f.duration;
  else return;
  e.preventDefault();
  seek(to, false);
});
