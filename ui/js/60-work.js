// The work screen: one file, its strip and its transcript.

// What the screen was last built for.
const workScreen = {
  mainKey: '',           // the file's id, its mode and its step (see mainKey)
  fileId: null,          // the file, and in which mode and step
  mode: '',
  step: '',
  waveWidth: -1,         // the waveform's width when it was last looked at
  builtAt: -Infinity,    // when its last build ended (the page's clock)
};

const NAME_FLOOR = 160;
// Rows past a screenful: the rows in sight come first, the waveform and the speaker bar after.
const WAVE_AFTER_ROWS = 100;
const FIND_ROOM = 424;   // the field with its count and arrows, a gap, and Only matches

// The screen is built afresh when next drawn.
function rebuildWork() {
  workScreen.mainKey = '';
}

// Whether the screen was built within the frame now drawn: a step that builds it again waits for
// the next, not to build it twice in one frame (as a run's first steps, one right after another).
function justBuilt() {
  return !document.hidden && performance.now() - workScreen.builtAt < 16;
}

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

// ---- the screen ------------------------------------------------------------------------------

function renderWork() {
  if (!current() && files.length) sel = files[0].id;
  showMain();
  transcriptView.prepare();
}

// The screen is built for a file's mode, and for its step once it is no longer running: a run's
// steps (reading, loading, transcribing) change the header and the progress alone, and a build
// for each held the page 15-40 ms a step as a run began.
function mainKey(f, step = f.step) {
  const mode = modeOf({ step });
  return mode === 'running' ? `${f.id} ${mode}` : `${f.id} ${mode} ${step}`;
}

function showMain(segs) {
  const f = current();
  if (!f) return;
  const mode = modeOf(f);
  const key = mainKey(f);
  if (key !== workScreen.mainKey) {
    buildMain(f, mode, key);
    workScreen.builtAt = performance.now();
  } else if (mode === 'running') {
    if (f.step !== workScreen.step) {
      workScreen.step = f.step;
      updateHead(f, mode, false);
      updateSpeakers(f);
    }
    if (Array.isArray(segs) && segs.length) transcriptView.append(f, segs);
    updateRunning(f);
  }
}

// Rows of an event taken in a slice at a time: the transcript grows, and the progress, the
// waveform and the speaker bar wait for the event's last rows, which bring its figures.
function addedRows(f, segs) {
  if (mainKey(f) === workScreen.mainKey && f.step === workScreen.step) transcriptView.append(f, segs);
  else update(f, segs);
}

function buildMain(f, mode, key) {
  const tr = $('transcript');
  const toTop = f.id !== workScreen.fileId || (workScreen.mode === 'running' && mode === 'review' && transcriptView.following());
  // Read only when kept: the read lays out the screen as it was, to be laid out again as built.
  const keep = toTop ? 0 : tr.scrollTop;
  // The reader's place is read from the rows drawn, and a run's rows go, before the rest of the
  // screen changes: after that every size read (the header's, the transcript's width) laid out
  // all the rows of a long run again. Another file's rows go before the place is read: it is not
  // kept, and the read laid out the rows of the transcript left before (13-271 ms of a long one
  // on the screen of a stored transcript being read, load 50-90).
  // So do its waveform and speaker bar: the screen comes back from hidden with them, and the first
  // read of a size below styled and laid out their 700 pieces again (about 10 ms) to be replaced.
  if (workScreen.fileId !== f.id) {
    transcriptView.clear();
    clearWave($('wave'));
    setBar($('spk-bar'), []);
  }
  // A run that ends keeps its rows; the screen's other changes come after.
  const ranRows = workScreen.fileId === f.id && workScreen.mode === 'running' && mode === 'review' && !f.coming &&
    transcriptView.finish(f);
  const whole = ranRows ? null : transcriptView.wholeRows(f, mode, toTop);
  if (!ranRows && workScreen.mode !== 'review' && workScreen.fileId === f.id) transcriptView.clear();
  workScreen.mainKey = key;
  workScreen.fileId = f.id;
  workScreen.mode = mode;
  workScreen.step = f.step;
  pausePlayback();

  $('title').innerHTML = cutName(f.name);
  $('title').title = fileTip(f);
  resetFind();
  $('stop').disabled = false;
  // Placed once, by updateSpeakers below: each placing lays the page out.
  updateHead(f, mode, false);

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

  // The view's top and the waveform's width are set and read before the rows are drawn: after
  // them, each laid all the rows out in this task, to be laid out again in the frame (10-30 ms
  // on a 3-hour transcript's screen).
  const topFirst = !ranRows && toTop;
  if (topFirst) tr.scrollTop = 0;
  const bars = barCount(wave);
  // A long transcript's waveform and speaker bar come in tasks of their own, after its rows; so do
  // those of a run that ended, whose speakers' turns come with its end.
  const waveLater = ranRows || f.segments.length > WAVE_AFTER_ROWS;
  if (!waveLater) drawMainWave(false, bars);
  if (!ranRows) transcriptView.draw(f, mode, whole);
  // A stored transcript on its way says so in words that stay still: an animation drawn all the
  // while took its frames from the work of bringing the transcript in.
  if (f.coming) {
    const note = document.createElement('p');
    note.className = 'vs-none';
    note.textContent = t('status.reading');
    tr.replaceChildren(note);
  }
  tr.setAttribute('aria-busy', f.coming ? 'true' : 'false');
  // A view at the top stays there as the rows change.
  if (!topFirst && (toTop || keep)) tr.scrollTop = toTop ? 0 : keep;
  // After a run it comes in the next task; on opening, after the frame that shows the rows.
  if (ranRows) nextTask(() => drawMainWave(true, bars));
  else if (waveLater) {
    afterFrame(() => {
      if (workScreen.mainKey === key && current() === f) drawMainWave(true, bars);
    });
  }
  if (review) {
    // The player takes its source in a task of its own: the web view sets up its media player
    // there, 135 of the 330 ms that the rebuild at "done" took at load 30. Play and seek set it
    // themselves when they come first.
    setPlayIcon();
    nextTask(queued(() => {
      if (workScreen.mainKey === key && current() === f) loadAudio(f);
    }));
    showTime(f.pos);
    if (f.finding) showFinding(f);
  } else if (mode === 'running') {
    updateRunning(f);
  }
}

// The header offers one action at a time: Stop while it works, Copy and Save as once finished.
function updateHead(f, mode, place = true) {
  const has = f.segments.length > 0;
  const review = mode === 'review';
  $('find-row').hidden = !(review && has);
  const copy = $('copy');
  copy.hidden = !review;
  copy.disabled = !has;
  showSpinner($('spin'), spins(f, mode) || f.slowSaves > 0);
  const save = $('save-as');
  save.hidden = !review;
  save.disabled = !has;
  const again = $('again');
  const gone = f.problem && (f.problem.key === 'decode.not_found' || f.problem.key === 'decode.not_media');
  again.hidden = !(f.step === 'stopped' || (f.step === 'error' && !gone));
  again.title = f.step === 'stopped' ? stoppedAt(f) : '';
  $('stop').hidden = mode !== 'running';
  if (place) placeFind();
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
  showSpinner($('spin'), spins(f, 'running'));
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

// ---- the waveform ----------------------------------------------------------------------------

const BAR = 3;
const waves = new WeakMap();     // element -> {peaks, n, k, seconds, levels}: what it was drawn from, its bars' levels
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

// The bars of an outline across el (the empty strip without one), the playhead at `at`; n bars,
// when the count was read before the page changed.
function drawWave(el, peaks, at, seconds, n = barCount(el)) {
  const has = Array.isArray(peaks) && peaks.length > 0;
  // The same outline at the same width, as at a run's end: only the playhead moves.
  const drawn = waves.get(el);
  if (drawn && drawn.n === n && drawn.seconds === seconds && samePeaks(drawn.peaks, has ? peaks : null)) {
    setHead(el, at);
    return;
  }
  const [lo, hi] = has ? rangeFor(peaks, seconds) : [0, 255];
  const L = has ? peaks.length : 0;
  const levels = new Float32Array(n);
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
    // Its height set as it stands: a custom property on each bar cost the web view three times the
    // style and layout of the bars.
    const bar = document.createElement('i');
    bar.style.height = `round(calc(3px + ${v.toFixed(4)} * (100% - 7px)), 1px)`;
    levels[i] = v;
    frag.append(bar);
  }
  const head = document.createElement('b');
  head.className = 'head';
  frag.append(head);
  el.replaceChildren(frag);
  el.classList.toggle('is-idle', !has);
  waves.set(el, { peaks: has ? peaks : null, n, k: -1, seconds, levels });
  setHead(el, at);
}

function clearWave(el) {
  el.replaceChildren();
  waves.delete(el);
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

// With slices, the speaker bar is worked out in tasks of its own. `bars`: the waveform's bar count,
// when read before the screen changed (a width that changes meanwhile draws it again).
function drawMainWave(slices = false, bars = undefined) {
  const f = current();
  if (viewName() !== 'work' || !f) return;
  const mode = modeOf(f);
  // Each width read before the other's writes: the speaker bar's read after the waveform's bars
  // changed laid the strip out again (13-17 ms of opening a transcript).
  if (mode !== 'error' && bars === undefined) bars = barCount($('wave'));
  if (slices) drawBarInSlices(f);
  else drawBar();
  if (mode !== 'error') {
    let at = 0;
    if (mode === 'review') {
      if (f.finding) at = f.finding.done;
      else at = f.duration ? f.pos / f.duration : 0;
    } else if (mode === 'running' && f.step === 'transcribing') {
      at = f.done;
    }
    drawWave($('wave'), mode === 'waiting' ? null : f.peaks, at, f.duration || 0, bars);
  }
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

new ResizeObserver((entries) => {
  const w = entries[entries.length - 1].contentRect.width;
  if (w === workScreen.waveWidth) return;
  workScreen.waveWidth = w;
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
