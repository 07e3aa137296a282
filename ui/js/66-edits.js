// Speaker edits on a finished transcript: a turn or a sentence given to another or a new speaker,
// renaming, joining two speakers by name, and putting back together a sentence that a change of
// speaker had cut. Each edit is drawn at once, stored, and where a toast says so, undone.

// A sentence with an end of its own: . ? ! or … and any closing quotes or brackets.
const ENDS = /[.?!\u2026]["\u201d\u2019')\]]*$/;
const JOIN_MAX = 30;     // seconds: the longest sentence the back end's sentence cutting makes

// Who's speaking, for a turn (its name button) or one sentence (its mark).
function openWho(btn, keys) {
  const f = current();
  if (!f || modeOf(f) !== 'review' || viewName() !== 'work' || f.finding) return;
  const turn = btn.hasAttribute('data-turn');
  const i = Number(turn ? btn.dataset.turn : btn.dataset.seg);
  if (!f.segments[i] || !spkOf(f.segments[i])) return;
  const unit = turnAt(f, i, !turn);
  const list = present(f);
  let html = `<p class="vs-pop-head">${esc(t('speakers.who'))}</p>` +
    `<p class="vs-pop-sub">${esc(tc(unit.start, f))}\u2013${esc(tc(unit.end, f))}</p>`;
  for (const n of list) {
    html += `<button type="button" class="vs-radio" role="menuitemradio" aria-checked="${n === unit.s}" data-to="${n}">` +
      `<span class="vs-dot"></span><span class="vs-rn">${markHtml(n)}<span dir="auto">${esc(nameOf(f, n))}</span></span></button>`;
  }
  html += '<div class="vs-menu-sep" aria-hidden="true"></div>' +
    `<button type="button" class="vs-mi" role="menuitem" data-rename><span>${esc(t('speakers.rename', { name: nameOf(f, unit.s) }))}</span></button>` +
    `<button type="button" class="vs-mi" role="menuitem" data-new${list.length >= SPEAKERS ? ' disabled' : ''}>` +
    `<span>${esc(t('speakers.new'))}</span></button>`;
  const row = btn.closest('.vs-seg');
  openMenu(btn, keys, html, 'who', (menu) => {
    menu.setAttribute('aria-label', t('speakers.who'));
    for (const b of menu.querySelectorAll('[data-to], [data-new]')) {
      b.addEventListener('click', () => {
        if (b.disabled) return;
        closeMenu();
        moveTo(f, unit, b.hasAttribute('data-new') ? freeSpeaker(f) : Number(b.dataset.to), row);
      });
    }
    menu.querySelector('[data-rename]').addEventListener('click', () => renameIn(f, unit.s));
  });
  if (menuFor === btn) {
    const checked = $('menu').querySelector('[aria-checked="true"]');
    if (checked) checked.focus({ preventScroll: true });
  }
}

// The lowest number no segment uses, so that no two speakers share a colour; 0 past eight.
function freeSpeaker(f) {
  const used = new Set(f.segments.map(spkOf));
  for (let n = 1; n <= SPEAKERS; n++) if (!used.has(n)) return n;
  return 0;
}

async function moveTo(f, unit, to, row) {
  if (!to || to === unit.s || !files.includes(f)) return;
  const list = f.stretches;
  const moved = await rebuilt(list, (out, x) => moveStretch(out, x, unit.s, to, unit.start, unit.end));
  if (f.stretches !== list || !files.includes(f)) return;  // changed meanwhile
  const fresh = !f.segments.some((s) => spkOf(s) === to);
  edit(f, () => {
    if (fresh) setName(f, to, '');
    for (let i = unit.from; i <= unit.to; i++) f.segments[i].speaker = to;
    f.stretches = moved;
    return rejoin(f, unit.from, unit.to);
  }, () => t('speakers.moved', { name: nameOf(f, to) }), row);
}

function setName(f, n, name) {
  if (!Array.isArray(f.names)) f.names = [];
  while (f.names.length < n) f.names.push('');
  f.names[n - 1] = name;
}

// The stretches with speaker `from`'s time between a and b given to `to`: a new list.
function moveStretches(list, from, to, a, b) {
  const out = [];
  for (const x of Array.isArray(list) ? list : []) moveStretch(out, x, from, to, a, b);
  return out;
}

// One stretch of such a move, as it goes into the new list.
function moveStretch(out, x, from, to, a, b) {
  if (spkOf(x) !== from || x.end <= a || x.start >= b) {
    out.push(x);
    return;
  }
  if (x.start < a) out.push({ start: x.start, end: a, speaker: from });
  out.push({ start: Math.max(x.start, a), end: Math.min(x.end, b), speaker: to });
  if (x.end > b) out.push({ start: b, end: x.end, speaker: from });
}

// A new list of stretches made from `list`, each put in by `put(out, x)`, a slice at a time: the
// turns of a long recording number more than a million.
function rebuilt(list, put) {
  return counted(async () => {
    const from = Array.isArray(list) ? list : [];
    const out = [];
    let since = performance.now();
    for (let i = 0; i < from.length;) {
      for (const end = Math.min(from.length, i + 4096); i < end; i++) put(out, from[i]);
      since = await giveWay(since);
    }
    return out;
  });
}

// Sentences cut by a change of speaker that is undone in effect are one again, around the rows
// just changed only. The last joined row: {at, words (its count before), speaker}, or null.
function rejoin(f, from, to) {
  const segs = f.segments;
  let k = Math.max(0, from - 1);
  let last = Math.min(segs.length - 1, to + 1);
  let joined = null;
  while (k < last) {
    const a = segs[k];
    const b = segs[k + 1];
    const n = spkOf(a);
    if (n && spkOf(b) === n && !ENDS.test(String(a.text || '').trim()) && b.end - a.start <= JOIN_MAX) {
      const aw = Array.isArray(a.words) ? a.words : [];
      const bw = Array.isArray(b.words) ? b.words : [];
      if (!joined || joined.at !== k) joined = { at: k, words: aw.length, speaker: n };
      segs.splice(k, 2, Object.assign({}, a, {
        end: b.end, text: String(a.text || '') + ' ' + String(b.text || ''), words: aw.concat(bw),
      }));
      last--;
    } else {
      k++;
    }
  }
  return joined;
}

// Applies a change (which returns the joined row or nothing), stores and draws it; with words
// to say, a toast that can undo it. `lists`: the change may touch the segments and stretches, not
// the names alone.
function edit(f, change, said, row = null, lists = true) {
  const before = {
    segments: lists ? f.segments.map((s) => Object.assign({}, s)) : null,
    names: Array.isArray(f.names) ? f.names.slice() : [],
    stretches: f.stretches,
  };
  if (lists) listsChanged(f);
  const joined = change() || null;
  const text = typeof said === 'function' ? said() : said;
  const after = f.segments;
  spkChanged(f, joined ? joined.at : row, joined, !lists);
  if (!text) return;
  toast(text, {
    undo: () => {
      // A search that found the speakers anew since leaves nothing to undo.
      if (f.segments !== after) return;
      if (lists) {
        listsChanged(f);
        f.segments = before.segments;
        f.stretches = before.stretches;
      }
      f.names = before.names;
      spkChanged(f, null, null, !lists);
    },
  });
}

// Draws the speakers again and stores them with the transcript; named: the names alone changed.
function spkChanged(f, row = null, joined = null, named = false) {
  spkRefresh(f, row, joined, named);
  if (!f.recentId) return;
  // Whether the stored segments are the page's again is known when the last store answers.
  f.kept = false;
  const storing = f.storing = storeSpeakers(f).then(() => {
    if (f.storing === storing) f.kept = true;
  }, toastErr);
}

// ---- storing ------------------------------------------------------------------------------------

const STORE_MS = 4;     // the longest the page works on a store before it gives way to input and frames
const listTexts = new WeakMap();  // a list of stretches (never changed in place) -> its JSON text

// Gives way to input and frames when the slice begun at `since` is spent; the new slice's start.
async function giveWay(since) {
  if (performance.now() - since < STORE_MS) return since;
  await new Promise(nextTask);
  return performance.now();
}

// The JSON text of a list, each record as `form` gives it, a slice at a time; null once `stale()`
// says it is no longer wanted.
async function listText(list, form, stale) {
  const parts = [];
  let since = performance.now();
  let n = 64;
  for (let i = 0; i < list.length;) {
    const a = performance.now();
    const text = JSON.stringify(list.slice(i, i + n).map(form));
    if (text.length > 2) parts.push(text.slice(1, -1));
    i += n;
    // As many records a slice as a millisecond takes, within bounds.
    n = Math.max(16, Math.min(1 << 16, Math.round(n / Math.max(0.05, performance.now() - a))));
    since = await giveWay(since);
    if (stale()) return null;
  }
  return '[' + parts.join(',') + ']';
}

// Segments, their words and stretches in the array form the back end also reads: less than half the
// text of the objects, for the turns of a long recording tens of megabytes less to send and read.
const segmentRow = (s) => [s.start, s.end, s.text, (s.words || []).map((w) => [w.start, w.end, w.text]),
  s.speaker === undefined ? null : s.speaker];
const stretchRow = (x) => [x.start, x.end, x.speaker];

// The file's segments and stretches are changed (in place, or for others): f.listsAt counts the
// changes, f.listsKept is the count whose lists the back end is known to hold (none: unknown).
function listsChanged(f) {
  f.listsAt = (f.listsAt || 0) + 1;
}

// set_speakers with the file's speakers as they stand, its arguments' text made a slice at a time
// (the turns of a long recording come to tens of megabytes); the names alone when the back end
// holds the lists as they stand (a rename). A later edit makes a store not yet sent unwanted:
// that edit's store sends the speakers as they then stand; so does a speaker search begun
// meanwhile, which stores what it finds. Stores are sent in the order of the edits.
async function storeSpeakers(f) {
  const turn = f.storeTurn = (f.storeTurn || 0) + 1;
  const lists = f.listsAt || 0;
  const names = (Array.isArray(f.names) ? f.names : []).map((v) => (typeof v === 'string' ? v : ''));
  const id = f.recentId;
  const hidden = !!f.hidden;
  if (f.listsKept === lists) {
    await SHELL.invoke('set_speakers', { id, names, hidden });
    return;
  }
  const { segments: rows, stretches: list } = f;
  const stale = () => f.storeTurn !== turn || f.segments !== rows || f.stretches !== list || !!f.finding;
  const text = await counted(async () => {
    const stretches = Array.isArray(list) ? list : [];
    const segments = await listText(rows, segmentRow, stale);
    if (segments === null) return null;
    let turns = listTexts.get(stretches);
    if (turns === undefined) {
      turns = await listText(stretches, stretchRow, stale);
      if (turns === null) return null;
      listTexts.set(stretches, turns);
    }
    if (stale()) return null;
    return `{"id":${JSON.stringify(id)},"segments":${segments},"names":${JSON.stringify(names)},` +
      `"stretches":${turns},"hidden":${hidden}}`;
  });
  if (text === null) return;
  await SHELL.invokeText('set_speakers', text);
  if (f.listsAt === lists) f.listsKept = lists;
}

// The tops of the rows in sight, by their times.
function rowTops() {
  return new Map(transcriptView.inSightRows().map((r) => [String(r.t), r.top]));
}

// The file drawn again after its speakers changed, the reader's place and the search kept. A
// change of names alone leaves the bar and the rows as they are: the view draws the names again.
function spkRefresh(f, row = null, joined = null, named = false) {
  if (!f || f !== current() || viewName() !== 'work') return;
  if (modeOf(f) !== 'review') {
    updateSpeakers(f);
    return;
  }
  const place = transcriptView.placeOf(row);
  const tops = joined ? rowTops() : null;
  updateSpeakers(f, true);
  if (named) {
    transcriptView.renamed();
  } else {
    drawBar(f);
    transcriptView.draw(f, 'review');
  }
  showTime(f.pos);
  refind();
  transcriptView.toPlace(f, place);
  if (joined) closeUp(tops, joined);
}

// Rows that moved slide into their places; the words that joined a row flash its colour.
function closeUp(was, joined) {
  if (reducedMotion.matches) return;
  for (const [time, top] of rowTops()) {
    const old = was.get(time);
    if (old === undefined || Math.abs(old - top) <= 1) continue;
    const el = $('transcript').querySelector(`.vs-seg[data-t="${CSS.escape(time)}"]`);
    if (el) el.animate([{ transform: `translateY(${old - top}px)` }, { transform: 'none' }], { duration: 150, easing: 'ease-out' });
  }
  const row = transcriptView.drawRow(joined.at, true);
  if (!row) return;
  const spans = [...row.querySelectorAll('p [data-w]')].filter((w) => Number(w.dataset.w) >= joined.words);
  if (!spans.length) return;
  row.style.setProperty('--joined', `var(--speaker-${slotOf(joined.speaker)})`);
  const range = document.createRange();
  range.setStartBefore(spans[0]);
  range.setEndAfter(spans[spans.length - 1]);
  const wrap = document.createElement('span');
  wrap.className = 'vs-joined';
  try {
    range.surroundContents(wrap);
  } catch (e) {
    for (const w of spans) w.classList.add('vs-joined');
  }
}

// ---- renaming ------------------------------------------------------------------------------------

// The first other speaker present whose name is v, whatever the letter case.
function joinee(f, s, v) {
  const want = String(v).trim().toLowerCase();
  return present(f).find((n) => n !== s && nameOf(f, n).toLowerCase() === want) || 0;
}

// The open Who's speaking turns into the rename field.
function renameIn(f, s) {
  const menu = $('menu');
  const title = t('speakers.rename_title', { name: nameOf(f, s) });
  menu.setAttribute('role', 'dialog');
  menu.setAttribute('aria-label', title);
  menu.innerHTML = `<p class="vs-pop-head">${esc(title)}</p><div class="vs-pad"><input class="vs-field" type="text"` +
    ` autocomplete="off" spellcheck="false" aria-label="${esc(t('speakers.name'))}"></div>` +
    '<p class="vs-pop-sub is-words"></p>';
  const field = menu.querySelector('input');
  const line = menu.querySelector('.vs-pop-sub');
  field.value = nameOf(f, s);
  field.focus({ preventScroll: true });
  field.select();
  field.addEventListener('input', () => {
    const o = joinee(f, s, field.value);
    line.textContent = o ? t('speakers.joins', { name: nameOf(f, o) }) : '';
  });
  field.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const v = field.value.trim();
    closeMenu();
    rename(f, s, v);
  });
}

async function rename(f, s, v) {
  v = String(v).trim();
  if (!v || v === nameOf(f, s) || !files.includes(f)) return;
  const o = joinee(f, s, v);
  if (!o) {
    edit(f, () => setName(f, s, v), '', null, false);
    return;
  }
  const list = f.stretches;
  const joined = await rebuilt(list, (out, x) => out.push(spkOf(x) === s ? Object.assign({}, x, { speaker: o }) : x));
  if (f.stretches !== list || !files.includes(f)) return;  // changed meanwhile
  edit(f, () => {
    let first = -1;
    let last = -1;
    f.segments.forEach((x, i) => {
      if (spkOf(x) !== s) return;
      x.speaker = o;
      if (first < 0) first = i;
      last = i;
    });
    f.stretches = joined;
    if (first >= 0) rejoin(f, first, last);
  }, () => t('speakers.joined', { name: nameOf(f, o) }));
}
