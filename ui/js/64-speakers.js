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

// Row i's speaker parts for segHtml: turn, dot, spk, the name button and the sentence's button
// (bare: without the buttons).
function rowParts(f, i, filling, shownNow = turnsShown(f), bare = false) {
  const who = shownNow && spkOf(f.segments[i]) > 0;
  const turn = who && turnStarts(f.segments, i) ? i : -1;
  return [turn, who, shownNow, turn >= 0 && !bare ? nameBtn(f, i) : '', who && !filling && !bare ? dotBtn(f, i) : ''];
}

// The rows of a file from index `from` on, with their speakers' names, marks and turn lines;
// whole(i) false: row i drawn bare for now.
// whole(i) false: row i drawn bare for now. With `whole` given the rows come in blocks.
function rowsHtml(f, filling, from = 0, whole = null, sizes = []) {
  const segs = f.segments;
  const shownNow = turnsShown(f);
  const width = whole ? $('transcript').clientWidth : 0;
  const narrow = width < 620;
  const lineW = Math.max(100, Math.min(width, 716) - 32 - (narrow ? 0 : timeChars(f) * 7.8 + 46));
  let html = '';
  for (let i = from; i < segs.length; i++) {
    if (whole && i % BLOCK === 0) {
      const h = sizes[i / BLOCK] || blockGuess(f, i, Math.min(segs.length, i + BLOCK), lineW, narrow, shownNow);
      html += `${i ? '</div>' : ''}<div class="vs-blk" style="contain-intrinsic-size: auto none auto ${h}px">`;
    }
    const bare = !!whole && !whole(i);
    html += segHtml(f, segs[i], i, filling, ...rowParts(f, i, filling, shownNow, bare), bare);
  }
  if (whole && segs.length > from) html += '</div>';
  return html;
}

// A bare row's inside, whole.
function rowInner(f, i) {
  const [, , , name, dotHtml] = rowParts(f, i, false);
  return segInner(f, f.segments[i], i, false, name, dotHtml);
}

function rowEl(i) {
  return segRows()[i] || null;
}

// ---- the bar over the waveform -----------------------------------------------------------------

function barShown(f) {
  const mode = modeOf(f);
  if (mode === 'review') return turnsShown(f) || !!f.finding;
  if (mode === 'running') return !!f.diarizing;
  return false;
}

// Who holds the bar's one line: per speaker its stretches merged, then in order of start, a
// part over the one talking adds only what outlasts it.
function barParts(stretches, upto = Infinity) {
  const by = new Map();
  for (const x of Array.isArray(stretches) ? stretches : []) {
    const n = spkOf(x);
    const start = Number(x && x.start);
    const end = Math.min(Number(x && x.end), upto);
    if (!n || !Number.isFinite(start) || !(end > start)) continue;
    if (!by.has(n)) by.set(n, []);
    by.get(n).push({ start, end, speaker: n });
  }
  const merged = [];
  for (const list of by.values()) {
    list.sort((a, b) => a.start - b.start);
    let cur = null;
    for (const p of list) {
      if (cur && p.start <= cur.end) {
        cur.end = Math.max(cur.end, p.end);
      } else {
        cur = Object.assign({}, p);
        merged.push(cur);
      }
    }
  }
  merged.sort((a, b) => a.start - b.start || a.end - b.end);
  const out = [];
  let holder = null;
  for (const p of merged) {
    if (holder && p.start < holder.end) {
      if (p.end <= holder.end) continue;
      holder = { start: holder.end, end: p.end, speaker: p.speaker };
    } else {
      holder = p;
    }
    out.push(holder);
  }
  return out;
}

// Each pixel's slot: the one with the most time in it (the lower on a tie), 0 for none. With
// everyTurn a part that wins no pixel takes the one at its middle.
function pixels(parts, px, per, everyTurn) {
  const tally = Array.from({ length: px }, () => new Float64Array(SPEAKERS + 1));
  const clamp = (x) => Math.max(0, Math.min(px - 1, x));
  const spans = parts.map((p) => [clamp(Math.floor(p.start / per)), clamp(Math.floor(p.end / per))]);
  parts.forEach((p, k) => {
    const slot = slotOf(p.speaker);
    for (let x = spans[k][0]; x <= spans[k][1]; x++) {
      const got = Math.min(p.end, (x + 1) * per) - Math.max(p.start, x * per);
      if (got > 0) tally[x][slot] += got;
    }
  });
  const who = new Array(px).fill(0);
  for (let x = 0; x < px; x++) {
    let best = 0;
    for (let slot = 1; slot <= SPEAKERS; slot++) if (tally[x][slot] > (best ? tally[x][best] : 0)) best = slot;
    who[x] = best;
  }
  if (everyTurn) {
    parts.forEach((p, k) => {
      const slot = slotOf(p.speaker);
      for (let x = spans[k][0]; x <= spans[k][1]; x++) if (who[x] === slot) return;
      who[clamp(Math.floor((p.start + p.end) / 2 / per))] = slot;
    });
  }
  return who;
}

function barPiece(left, width, slot) {
  return `<b style="left: ${left}px; width: ${width}px; background: var(--speaker-bar-${slot})"></b>`;
}

let barWho = 0;           // the speaker found when the bar was last drawn

function drawBar(f = current()) {
  if (!f || f !== current() || viewName() !== 'work') return;
  barWho = who;
  const on = barShown(f);
  $('strip').classList.toggle('spk', on);
  if (!on) return;
  const bar = $('spk-bar');
  bar.setAttribute('role', 'img');
  const len = f.duration;
  if (!(len > 0)) {
    bar.innerHTML = '';
    return;
  }
  const px = Math.max(1, Math.round(bar.clientWidth));
  const per = len / px;
  const upto = modeOf(f) === 'running' ? (f.done || 0) * len : Infinity;
  const search = f.finding;
  let html = '';
  if (who && !search) {
    const slot = slotOf(who);
    for (const s of f.segments) {
      if (spkOf(s) !== who || !(s.start < upto)) continue;
      const left = s.start / per - 1.5;
      const width = Math.max(3, Math.min(s.end, upto) / per - left);
      html += barPiece(left.toFixed(1), width.toFixed(1), slot);
    }
    bar.innerHTML = html;
    return;
  }
  const source = search ? search.closed.concat(search.open)
    : f.segments.filter((s) => spkOf(s) > 0).map((s) => ({ start: s.start, end: s.end, speaker: s.speaker }));
  const line = pixels(barParts(source, upto), px, per, !search);
  for (let x = 0; x < px;) {
    const slot = line[x];
    let end = x + 1;
    while (end < px && line[end] === slot) end++;
    if (slot) {
      const inset = end - x > 3 ? 1 : 0;
      html += barPiece(x + inset, end - x - 2 * inset, slot);
    }
    x = end;
  }
  bar.innerHTML = html;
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
      let chip = `<button type="button" class="vs-chip" data-s="${n}" aria-pressed="${n === who}"` +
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
  who = who === n ? 0 : n;
  runFind(true);
  if (who) $('find').focus({ preventScroll: true });
}

// The speakers' menu: hide, find one speaker, keep the names under the strip.
function speakersMenu(f, anchor, keys) {
  const list = present(f);
  let html = `<button type="button" class="vs-mi" role="menuitem" data-hide><span>${esc(t('speakers.hide'))}</span></button>` +
    '<div class="vs-menu-sep" aria-hidden="true"></div>';
  for (const n of list) {
    const name = nameOf(f, n);
    html += `<button type="button" class="vs-mi" role="menuitemradio" aria-checked="${n === who}" data-s="${n}"` +
      ` aria-label="${esc(t('speakers.chip_label', { name }))}"><span class="vs-mi-who">${markHtml(n)}` +
      `<span dir="auto">${esc(name)}</span></span>${n === who ? ICON.check : ''}</button>`;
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
