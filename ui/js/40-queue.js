// The files open and the transcription queue: adding files, one transcription at a time, the
// job events that move each file along, and the rules by which files are closed.

// ---- file records ----------------------------------------------------------------------------

// `kept`: the stored transcript (recentId) holds the segments as the file has them; `storing`:
// the last store of its speakers, settled once it has answered; `slowSaves`: its saves under way
// for over a second.
function newFile(path) {
  return {
    id: nextId++, path, name: baseName(path), kind: kindOf(path), step: 'waiting', done: 0, eta: -1,
    duration: null, peaks: null, audio: null, audioWhy: '', pos: 0, segments: [], names: [], stretches: [],
    diarizer: '', fps: 0, took: 0, transcribed: 0, model: '', recentId: null, problem: null, kept: false, storing: null,
    listsAt: 0, listsKept: null,
    slowSaves: 0,
  };
}

function fileById(id) {
  return files.find((f) => f.id === id) || null;
}

// ---- adding files ----------------------------------------------------------------------------

// Chosen through the system's dialog: Choose, Add, Ctrl+O.
async function chooseFiles() {
  if (!st) return;
  let paths;
  try {
    paths = await SHELL.invoke('pick_files');
  } catch (e) {
    toastErr(e);
    return;
  }
  if (Array.isArray(paths) && paths.length) await addPaths(paths);
}

// Takes the media files among the paths that exist; says in one toast which ones it left out.
async function addPaths(paths) {
  closeAsk(false);
  const list = (Array.isArray(paths) ? paths : []).filter((p) => typeof p === 'string' && p);
  const media = list.filter(isMedia);
  const others = list.filter((p) => !isMedia(p));
  let present = media;
  if (media.length) {
    try {
      const there = await SHELL.invoke('existing', { paths: media });
      // What cannot be read as a list counts as a failure: the job reports a missing file.
      if (Array.isArray(there)) present = media.filter((p) => there.includes(p));
    } catch (e) {
      present = media;
    }
  }
  if (present.length) {
    const v = viewName();
    const shownFile = current();
    const joins = batch && (v === 'batch' || (v === 'work' && !!shownFile && !shownFile.lone));
    if (!joins && !files.some(live)) closeFiles();
    for (const f of files.filter((x) => x.lone)) dropFile(f);
    for (const p of present) files.push(newFile(p));
    batch = files.length > 1;
    sel = batch ? null : files[0].id;
    home = false;
    rebuildWork();
    closeAbout();
  }
  const missing = media.filter((p) => !present.includes(p));
  const said = [];
  if (missing.length) said.push(t('files.not_found', { names: missing.map(baseName).join(', ') }));
  if (others.length) said.push(t('files.not_media', { names: others.map(baseName).join(', ') }));
  if (said.length) toast(said.join(DOT), { err: true, detail: missing.concat(others).join('\n') });
  render();
  pump();
}

// ---- the queue -------------------------------------------------------------------------------

// Starts the next waiting file when nothing is being transcribed. One `transcribe` is out at a
// time; the file's progress comes only by "job" events.
async function pump() {
  if (running || viewName() === 'setup') return;
  const f = files.find((x) => x.step === 'waiting');
  if (!f) return;
  running = true;
  runningModel = st && !st.model_file ? st.model : null;
  manageRunning();
  f.step = 'reading';
  // The screen just built for the file waiting shows it read in the next frame.
  if (justBuilt()) afterFrame(() => update(f));
  else update(f);
  let failed = null;
  const sent = Date.now();
  try {
    await SHELL.invoke('transcribe', { id: f.id, path: f.path });
  } catch (e) {
    failed = asProblem(e);
  }
  // The job's last events came before its answer, but the page may still be taking them in a
  // slice at a time: read before them, the file looked busy, failed and then ran on.
  await takenIn();
  // A job that ended without its last event would leave the file busy for good, and a busy
  // file can be neither removed nor started again. The job may still have stored the
  // transcript (its "done" was lost on the way): then that is what the file shows.
  if (!failed && busy(f)) failed = await fromStore(f, sent);
  if (failed && live(f)) {
    f.step = 'error';
    f.problem = failed;
    if (files.includes(f)) update(f);
  }
  running = false;
  runningModel = null;
  manageRunning();
  if (!files.some(live)) batchSave = null;
  pump();
}

function asProblem(e) {
  return e && typeof e === 'object' && typeof e.key === 'string' && e.key ? e
    : { key: 'problem.unexpected', args: {}, detail: detailOf(e) };
}

// The transcript that the job of a busy file stored, taken into the file as its "done" would
// have brought it. A stored item's id is the job's start in milliseconds, so it is no older
// than the request (a second of leeway for the clock's steps). Returns the problem to show
// when there is none, or none when the file is done.
async function fromStore(f, since) {
  const lost = { key: 'problem.unexpected', args: {}, detail: 'the transcription ended without a result' };
  let item;
  try {
    const list = await SHELL.invoke('recent_list');
    if (Array.isArray(list)) recent = list;
    item = recent.find((it) => it && it.path === f.path && typeof it.id === 'string' && Number(it.id) >= since - 1000);
  } catch (e) {
    return lost;
  }
  if (!item) return lost;
  let r;
  try {
    r = await SHELL.invokeParts('open_recent', { id: item.id });
  } catch (e) {
    return asProblem(e);
  }
  if (!r || typeof r !== 'object') return lost;
  if (!busy(f)) return null;
  const stored = recentFile(r, item.id);
  for (const k of ['step', 'done', 'segments', 'names', 'stretches', 'hidden', 'diarizer', 'took', 'transcribed',
    'model', 'recentId', 'kept', 'listsAt', 'listsKept']) f[k] = stored[k];
  for (const k of ['duration', 'peaks', 'audio', 'fps']) if (!f[k] && stored[k]) f[k] = stored[k];
  if (files.includes(f)) {
    finished(f);
    update(f);
  }
  return null;
}

function nonEmpty(v) {
  return typeof v === 'string' ? v !== '' : typeof v === 'number' ? Number.isFinite(v) && v !== 0 : false;
}

// The back end sends a job's next progress only once the page has taken in the events before it,
// so that a page slower than the run never falls behind it: the page says so when the frame that
// shows the event is due.
function tookIn(id) {
  const seen = () => SHELL.invoke('job_seen', { id }).catch(() => {});
  // A hidden window draws no frames, and the job's end waits for the page.
  if (document.hidden) setTimeout(seen, 0);
  else requestAnimationFrame(seen);
}

// Events are taken in in order, in tasks of a few milliseconds each, so that keys and frames come
// between them. An event that brings a file on the work screen more rows than a slice holds, while
// it is transcribed, is taken in a slice of rows a task; its step and figures come with its last
// rows, and only then does the back end hear that the page took it in. A slice holds as many rows
// as this machine took in within about INTAKE_MS lately, and never fewer than INTAKE_LEAST: each
// slice also lays out what its frame left, and smaller ones would fall behind the run.
const INTAKE_MS = 12;
const INTAKE_LEAST = 16;
const INTAKE_ROWS = 64;
const intake = { queue: [], going: false, waiting: [], rows: 32 };

function onJob(j) {
  if (!j || typeof j !== 'object') return;
  intake.queue.push(j);
  if (!intake.going) takeIn();
}

// The next slice's rows, from the time n rows took with what came with them.
function rowsTook(ms, n) {
  if (n < INTAKE_LEAST / 2) return;
  const fit = Math.max(INTAKE_LEAST, Math.min(INTAKE_ROWS, (n * INTAKE_MS) / Math.max(ms, 1)));
  intake.rows = Math.round((intake.rows + fit) / 2);
}

// The rest after the next frame, or soon where no frame comes (a hidden window draws none, and
// the back end waits on the page). Its timer is set once the frame has ended: set in the frame,
// it came due before timers set earlier for a few milliseconds on, ran ahead of them, and the
// next frame came straight after it, so that a frame, a slice and a frame held the page as one
// (a 20-minute run to its end: longest task 58-94 ms, 53-72 ms so).
function takeInLater() {
  intake.going = true;
  let gone = false;
  const go = () => {
    if (gone) return;
    gone = true;
    takeIn();
  };
  requestAnimationFrame(() => nextTask(() => setTimeout(go, 0)));
  setTimeout(go, 100);
}

function takeIn() {
  intake.going = false;
  const began = performance.now();
  // Rows this task may still take in.
  let room = intake.rows;
  let took = false;
  while (intake.queue.length) {
    const j = intake.queue[0];
    // A new step (a run's end redraws the screen) comes in a task of its own.
    if (took && (room <= 0 || j.step !== 'transcribing' || performance.now() - began > INTAKE_MS)) {
      takeInLater();
      return;
    }
    took = true;
    const f = fileById(j.id);
    const shown = !!f && viewName() === 'work' && current() === f;
    // A step that builds the shown file's screen afresh waits for the frame after the last build.
    if (shown && mainKey(f, j.step) !== mainKey(f) && justBuilt()) {
      takeInLater();
      return;
    }
    const rows = shown && Array.isArray(j.segments) ? j.segments.length : 0;
    if (rows > room && j.step === 'transcribing' && f.step === 'transcribing') {
      takeInLater();
      const segs = j.segments.splice(0, room).filter((s) => s && typeof s === 'object');
      if (f.quiet) for (const s of segs) delete s.speaker;
      f.kept = false;
      for (const s of segs) f.segments.push(s);
      const t0 = performance.now();
      addedRows(f, segs);
      rowsTook(performance.now() - t0, segs.length);
      return;
    }
    intake.queue.shift();
    const t0 = performance.now();
    // A fault in one event leaves the events after it to be taken in.
    try {
      takeJob(j);
    } catch (e) {
      console.error(e);
    }
    if (j.step === 'transcribing') rowsTook(performance.now() - t0, rows);
    room -= rows;
  }
  for (const done of intake.waiting.splice(0)) done();
}

// Resolves once every event that came before is taken in.
function takenIn() {
  if (!intake.going && !intake.queue.length) return Promise.resolve();
  return new Promise((done) => intake.waiting.push(done));
}

function takeJob(j) {
  if (Number.isInteger(j.id) && j.id >= 0) tookIn(j.id);
  const f = fileById(j.id);
  if (!f) return;
  const segs = Array.isArray(j.segments) ? j.segments.filter((s) => s && typeof s === 'object') : [];
  // The segments of a run are the page's own: the job stores them as it has them.
  f.kept = false;
  f.step = typeof j.step === 'string' ? j.step : 'error';
  if (f.step === 'reading') {
    f.diarizing = false;
    f.quiet = false;
    f.findAfter = false;
  }
  if (j.speakers === true && !f.quiet) f.diarizing = true;
  if (f.quiet) for (const s of segs) delete s.speaker;
  if (nonEmpty(j.duration)) f.duration = j.duration;
  if (nonEmpty(j.audio)) f.audio = j.audio;
  if (nonEmpty(j.fps)) f.fps = j.fps;
  if (Array.isArray(j.peaks) && j.peaks.length) f.peaks = j.peaks;
  if (f.step === 'transcribing') {
    if (Number.isFinite(j.done)) f.done = Math.min(1, Math.max(0, j.done));
    f.eta = Number.isFinite(j.eta) ? j.eta : -1;
    if (Number.isFinite(j.transcribed)) f.transcribed = j.transcribed;
    paceNow(f);
  }
  for (const s of segs) f.segments.push(s);
  if (f.step === 'error') f.problem = j.problem && typeof j.problem === 'object' ? j.problem : null;
  if (f.step === 'done') {
    f.done = 1;
    if (Number.isFinite(j.took)) f.took = j.took;
    if (Number.isFinite(j.transcribed)) f.transcribed = j.transcribed;
    if (typeof j.model === 'string') f.model = j.model;
    f.recentId = typeof j.recent === 'string' && j.recent ? j.recent : null;
    f.stretches = Array.isArray(j.stretches) ? j.stretches : [];
    f.diarizer = typeof j.diarizer === 'string' ? j.diarizer : '';
    finished(f);
    if (f.findAfter && st && st.diarizer && st.diarizer.have) {
      f.findAfter = false;
      findSpeakers(f);
    }
  }
  update(f, segs);
  if (!files.some(live)) batchSave = null;
}

if (SHELL) SHELL.listen('job', onJob);

// After a file's "done": the recent list has it now; a save plan of its batch saves it.
async function finished(f) {
  const plan = batch && !f.lone ? batchSave : null;
  try {
    const list = await SHELL.invoke('recent_list');
    if (Array.isArray(list)) recent = list;
  } catch (e) {
    // The list keeps what it had.
  }
  if (home && !batch && files.includes(f)) dropFile(f);
  const v = viewName();
  if (v === 'ready') render();
  else if (sideMode(v) === 'open') renderReady();
  if (plan && f.segments.length) await saveTo([f], plan.kind, plan.dir);
}

// Shows what changed in a file where it shows; segs are the segments just added.
function update(f, segs = []) {
  keepFiles();
  const v = viewName();
  if (v === 'setup') {
    renderSetup();
    return;
  }
  if (v === 'ready') {
    updateLive(f);
    return;
  }
  if (sideMode(v) === 'open') updateLive(f);
  if (v === 'batch') updateRow(f);
  else if (v === 'work' && current() === f) showMain(segs);
}

// ---- a file's row ------------------------------------------------------------------------------

function pctText(x) {
  return percent(x) + '%';
}

function failure(f) {
  return f.problem ? words(f.problem) : t('transcribe.failed');
}

// The row's status: what the file is doing, or how it ended.
function statusHtml(f) {
  const plain = (key) => `<span class="vs-status">${esc(t(key))}</span>`;
  switch (f.step) {
    case 'waiting': return plain('status.waiting');
    case 'reading': return plain('status.reading');
    case 'loading': return plain(preparing ? 'model.preparing_pc' : 'status.loading');
    case 'transcribing': {
      let text = esc(t('status.transcribing', { pct: pctText(f.done) }));
      if (f.eta > 0) text += DOT + esc(timeLeft(f.eta));
      return barHtml(f.done) + `<span class="vs-status vs-num">${text}</span>`;
    }
    case 'done': return `<span class="vs-status vs-ok">${ICON.check}${esc(t('status.done'))}</span>`;
    case 'stopped':
      return `<span class="vs-status vs-num">${esc(t('status.stopped_at', { pct: pctText(f.done) }))}</span>`;
    default: {
      const detail = f.problem ? detailOf(f.problem) : '';
      return `<span class="vs-status vs-err"${detail ? ` title="${esc(detail)}"` : ''}>${esc(failure(f))}</span>`;
    }
  }
}

// A mini bar; its width is set once it is in the page (setWidths), as the page's policy allows
// no style in markup.
function barHtml(x) {
  const w = (Math.min(1, Math.max(0, Number(x) || 0)) * 100).toFixed(1);
  return `<span class="vs-bar vs-mini"><i data-w="${w}"></i></span>`;
}

function setWidths(root) {
  for (const i of root.querySelectorAll('i[data-w]')) i.style.width = i.dataset.w + '%';
}

function rowBody(f) {
  const length = Number.isFinite(f.duration) ? lengthHms(f.duration) : '';
  return (f.kind === 'video' ? ICON.film : ICON.music) +
    `<span class="vs-name vs-cut">${cutName(f.name)}</span><span class="vs-stamp">${esc(length)}</span>` +
    statusHtml(f);
}

// A name for a line it may not fill: the start may shrink with an ellipsis, the last four
// characters before a short extension and the extension stay. Each piece takes its direction
// from its own letters. A name with right-to-left letters is not cut: its pieces would each be
// ordered apart (and a word cut in two loses its joined letters); its ellipsis falls at its end.
function cutName(name) {
  const chars = Array.from(String(name));
  const dot = chars.lastIndexOf('.');
  const ext = dot > 0 && chars.length - dot <= 6 ? chars.length - dot : 0;
  const cut = Math.max(0, chars.length - ext - 4);
  if (cut < 4 || RTL.test(name)) return `<span dir="auto">${esc(chars.join(''))}</span>`;
  return `<span dir="auto">${esc(chars.slice(0, cut).join(''))}</span><span dir="auto">${esc(chars.slice(cut).join(''))}</span>`;
}

// ---- closing files and going back --------------------------------------------------------------

function dropFile(f) {
  const at = files.indexOf(f);
  if (at < 0) return;
  files.splice(at, 1);
  dropAudio(f);
  if (sel === f.id) {
    const next = files[Math.min(at, files.length - 1)];
    sel = next ? next.id : null;
  }
}

// The batch's × and Delete: a file under way stays until it is stopped.
function removeFile(f) {
  if (busy(f)) {
    toast(t('batch.stop_first'), { err: true });
    return;
  }
  const list = $('queue');
  const hadKey = list.contains(document.activeElement);
  const at = files.indexOf(f);
  dropFile(f);
  if (!files.length) closeFiles();
  rebuildWork();
  render();
  if (hadKey) {
    const rows = list.querySelectorAll('.vs-row');
    const row = rows[Math.min(Math.max(at, 0), rows.length - 1)];
    if (row) row.focus({ preventScroll: true });
  }
}

function closeFiles() {
  for (const f of files.slice()) dropFile(f);
  batch = false;
  batchSave = null;
  sel = null;
}

// Back one screen: from a file of the batch to the batch, otherwise to the start screen.
function back() {
  const f = viewName() === 'work' ? current() : null;
  if (f && batch && !f.lone) {
    closeMenu();
    sel = null;
    rebuildWork();
    render();
    const row = $('queue').querySelector(`.vs-row[data-id="${f.id}"]`);
    if (row) row.focus({ preventScroll: true });
    return;
  }
  if (f && f.lone) dropFile(f);
  goHome();
}

// The start screen from a file's or the batch's screen. What is under way stays open there.
function goHome() {
  const v = viewName();
  if (v !== 'work' && v !== 'batch') return;
  closeMenu();
  if (!batch) {
    for (const f of files.filter((x) => !live(x))) dropFile(f);
  } else if (v === 'batch' && !files.some(live)) {
    closeFiles();
  }
  home = true;
  sel = null;
  rebuildWork();
  render();
}

// Another row of the side is chosen while a file's or the batch's screen shows. `keep` is the
// file being chosen, which stays open whatever the rules would close.
function leave(keep = null) {
  closeMenu();
  const v = viewName();
  const f = v === 'work' ? current() : null;
  if (f && f.lone) {
    if (f !== keep) dropFile(f);
  } else if (!batch) {
    for (const x of files.filter((x) => !live(x) && x !== keep)) dropFile(x);
  } else if (v === 'batch' && !files.some(live) && !(keep && files.includes(keep))) {
    closeFiles();
  }
  rebuildWork();
}

// Start again: the file waits its turn once more, keeping its length, kind, rate and model.
function again(f) {
  Object.assign(f, {
    step: 'waiting', done: 0, eta: -1, peaks: null, audio: null, audioWhy: '', pos: 0, segments: [], names: [],
    stretches: [], diarizer: '', took: 0, transcribed: 0, recentId: null, problem: null, lately: [], pace: 0,
  });
  rebuildWork();
  render();
  pump();
}

function stopJob(f) {
  SHELL.invoke('stop', { id: f.id }).catch(() => {});
}
