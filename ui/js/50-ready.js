// The start screen and the recent list: opening, forgetting and clearing transcripts, the
// side's width, and the files still open shown as rows above the recent ones.

function renderReady() {
  $('ready-model').innerHTML = `<span>${esc(modelLabel())}</span>` + ICON.down;
  for (const id of ['choose', 'side-choose']) {
    $(id).innerHTML = ICON.plus + `<span>${esc(t('ready.choose'))}</span>`;
    $(id).title = tip('ready.choose_tip', 'O');
  }
  updateReadySpk();
  const has = recent.length > 0 || files.length > 0;
  $('ready').classList.toggle('has-recent', has);
  $('recent').hidden = !has;
  $('clear-recent').hidden = !recent.length;

  const list = $('recent-list');
  const focused = list.contains(document.activeElement) ? rowKey(document.activeElement.closest('.vs-row')) : null;
  list.innerHTML = recentRowsHtml();
  setWidths(list);
  if (focused) {
    const row = [...list.querySelectorAll('.vs-row')].find((r) => rowKey(r) === focused);
    if (row) row.focus({ preventScroll: true });
  }
}

// What a row of the list stands for: the batch, a live file or a recent transcript.
function rowKey(row) {
  if (!row) return null;
  if (row.hasAttribute('data-batch')) return 'batch';
  if (row.dataset.live) return 'live ' + row.dataset.live;
  if (row.dataset.recent) return 'recent ' + row.dataset.recent;
  return null;
}

function currentAttr(on) {
  return on ? ' aria-current="true"' : '';
}

function recentRowsHtml() {
  const v = viewName();
  const shownFile = v === 'work' ? current() : null;
  let html = '';
  if (batch) {
    html += batchRowHtml(v === 'batch');
  } else {
    const stored = new Set(recent.map((r) => r.id));
    for (const f of files) {
      if (!f.recentId || !stored.has(f.recentId)) html += liveHtml(f, f === shownFile);
    }
  }
  for (const r of recent) {
    html += recentHtml(r, !!shownFile && !!shownFile.recentId && shownFile.recentId === r.id);
  }
  return html;
}

function recentHtml(r, on) {
  const name = typeof r.name === 'string' && r.name ? r.name : baseName(r.path || '');
  const length = Number.isFinite(r.duration) ? lengthHms(r.duration) : '';
  const kind = kindOf(r.path || name) === 'video' ? ICON.film : ICON.music;
  const id = esc(r.id);
  return `<li class="vs-qi"><button type="button" class="vs-row" data-recent="${id}" title="${esc(r.path)}"` +
    ` aria-keyshortcuts="Delete"${currentAttr(on)}>${kind}<span class="vs-name vs-cut">${cutName(name)}</span>` +
    `<span class="vs-stamp">${esc(length)}</span><span class="vs-small vs-when">${esc(when(r.finished))}</span></button>` +
    `<button type="button" class="vs-x" tabindex="-1" data-forget="${id}" aria-label="${esc(t('recent.remove', { name }))}"` +
    ` title="${esc(t('recent.remove_tip'))}">${ICON.x}</button></li>`;
}

function liveHtml(f, on) {
  return `<li class="vs-qi"><button type="button" class="vs-row" data-live="${f.id}" title="${esc(f.path)}"` +
    `${currentAttr(on)}>${rowBody(f)}</button></li>`;
}

// The open batch as one row: how far it has come over all its files.
function batchRowHtml(on) {
  const mine = files.filter((f) => !f.lone);
  const n = mine.length;
  const done = mine.filter((f) => f.step === 'done').length;
  const over = mine.filter((f) => !live(f)).length;
  const going = mine.find((f) => f.step === 'transcribing');
  const known = mine.every((f) => Number.isFinite(f.duration));
  const length = n && known ? lengthHms(mine.reduce((sum, f) => sum + f.duration, 0)) : '';
  let line;
  if (mine.some(live)) {
    line = barHtml(n ? (over + (going ? going.done : 0)) / n : 0) +
      `<span class="vs-status vs-num">${esc(t('batch.transcribing', { i: Math.min(n, over + 1), n }))}</span>`;
  } else if (done === n) {
    line = `<span class="vs-status vs-ok">${ICON.check}${esc(t('status.done'))}</span>`;
  } else {
    line = `<span class="vs-status vs-num">${esc(t('batch.done_of', { done, n }))}</span>`;
  }
  return `<li class="vs-qi"><button type="button" class="vs-row" data-batch title="${esc(mine.map((f) => f.name).join('\n'))}"` +
    `${currentAttr(on)}>${ICON.folder}<span class="vs-name">${esc(fileCount(n))}</span>` +
    `<span class="vs-stamp">${esc(length)}</span>${line}</button></li>`;
}

// One row redrawn in place: progress comes with every chunk, and a list redrawn under the
// pointer would lose clicks.
function updateLive(f) {
  const list = $('recent-list');
  const row = batch ? list.querySelector('.vs-row[data-batch]') : list.querySelector(`.vs-row[data-live="${f.id}"]`);
  if (!row) {
    renderReady();
    return;
  }
  const item = row.parentElement;
  const on = row.getAttribute('aria-current') === 'true';
  const hadKey = item.contains(document.activeElement) && document.activeElement === row;
  const box = document.createElement('ul');
  box.innerHTML = batch ? batchRowHtml(on) : liveHtml(f, on);
  const fresh = box.firstElementChild;
  setWidths(fresh);
  item.replaceWith(fresh);
  if (hadKey) fresh.querySelector('.vs-row').focus({ preventScroll: true });
}

// ---- choosing rows -------------------------------------------------------------------------------

$('recent-list').addEventListener('click', (e) => {
  const el = e.target instanceof Element ? e.target : null;
  if (!el) return;
  const x = el.closest('[data-forget]');
  if (x) {
    forget(x.dataset.forget);
    return;
  }
  const row = el.closest('.vs-row');
  if (!row || row.getAttribute('aria-current') === 'true') return;
  const liveFile = row.dataset.live ? fileById(Number(row.dataset.live)) : null;
  const openTranscript = row.dataset.recent ? files.find((f) => f.recentId === row.dataset.recent) : null;
  if (sideMode(viewName()) === 'open') leave(liveFile || openTranscript || null);
  if (row.dataset.recent) {
    openRecent(row.dataset.recent);
    return;
  }
  if (liveFile) sel = files.includes(liveFile) ? liveFile.id : null;
  else if (row.hasAttribute('data-batch')) sel = null;
  home = false;
  render();
});

$('recent-list').addEventListener('keydown', (e) => {
  if (e.key !== 'Delete' && e.key !== 'Backspace') return;
  const row = e.target instanceof Element ? e.target.closest('.vs-row[data-recent]') : null;
  if (!row) return;
  e.preventDefault();
  forget(row.dataset.recent);
});

// ---- opening, forgetting and clearing -------------------------------------------------------------

function openOnScreen(f) {
  sel = f.id;
  home = false;
  render();
}

async function openRecent(id) {
  const open = files.find((f) => f.recentId === id);
  if (open) {
    openOnScreen(open);
    return;
  }
  // Asked for first, so that the back end reads while the page draws.
  const asked = SHELL.invokeParts('open_recent', { id });
  // The work screen at once from the list's item, the transcript coming: a long one takes a
  // while to read and to reach the page.
  const item = recent.find((it) => it && it.id === id);
  const coming = item ? recentFile(item, id) : null;
  if (coming) {
    Object.assign(coming, { coming: true, audioWhy: t('status.reading'), lone: batch });
    files.push(coming);
    // Drawn after the next frame unless the reply came first: a short transcript's comes
    // within it, and its screen was built twice in one task.
    sel = coming.id;
    home = false;
    afterFrame(() => {
      if (coming.coming && current() === coming && viewName() === 'work' && workScreen.fileId !== coming.id) render();
    });
  }
  let r;
  try {
    r = await asked;
    if (!r || typeof r !== 'object') throw r;
  } catch (e) {
    if (coming && files.includes(coming)) {
      dropFile(coming);
      if (!current()) home = true;
      rebuildWork();
      render();
    }
    toastErr(e);
    return;
  }
  const recentId = typeof r.id === 'string' && r.id ? r.id : id;
  const already = files.find((f) => f.recentId === recentId && f !== coming);
  if (already || (coming && !files.includes(coming))) {
    // Left meanwhile, or open already under the id the file gives.
    if (coming) dropFile(coming);
    if (already) openOnScreen(already);
    return;
  }
  const f = recentFile(r, recentId);
  f.lone = batch;
  if (coming) {
    delete f.id;
    Object.assign(coming, f, { coming: false, lone: coming.lone });
    if (viewName() === 'work' && current() === coming) {
      rebuildWork();
      render();
    }
  } else {
    files.push(f);
    openOnScreen(f);
  }
  const opened = coming || f;
  if (!opened.audio) reloadAudio(opened);
}

// The file record of a stored transcript, from the reply of open_recent.
function recentFile(r, recentId) {
  const f = newFile(typeof r.path === 'string' ? r.path : '');
  const list = (v) => (Array.isArray(v) ? v : []);
  const number = (v) => (Number.isFinite(v) ? v : 0);
  Object.assign(f, {
    name: typeof r.name === 'string' && r.name ? r.name : f.name,
    step: 'done', done: 1,
    duration: Number.isFinite(r.duration) ? r.duration : null,
    peaks: Array.isArray(r.peaks) && r.peaks.length ? r.peaks : null,
    audio: typeof r.audio === 'string' && r.audio ? r.audio : null,
    segments: list(r.segments), names: list(r.names), stretches: list(r.stretches),
    hidden: r.hidden === true,
    diarizer: typeof r.diarizer === 'string' ? r.diarizer : '',
    took: number(r.took), transcribed: number(r.transcribed), fps: number(r.fps),
    model: typeof r.model === 'string' ? r.model : '',
    recentId, kept: true, listsAt: 0, listsKept: 0,
  });
  if (!f.audio) f.audioWhy = t('play.reading');
  return f;
}

// A transcript whose cached audio was trimmed away gets it back from its media file. Only what
// hangs on the audio changes when it comes: drawing the whole screen again froze a long
// transcript for seconds, and lost the reader's place and Find.
async function reloadAudio(f) {
  if (f.audioWhy !== t('play.reading')) {
    f.audioWhy = t('play.reading');
    showAudio(f);
  }
  try {
    const audio = await SHELL.invoke('reload_audio', { id: f.recentId });
    if (typeof audio !== 'string' || !audio) throw null;
    f.audio = audio;
    f.audioWhy = '';
  } catch (e) {
    f.audioWhy = words(e);
  }
  showAudio(f);
}

async function forget(id) {
  const before = [...$('recent-list').querySelectorAll('.vs-row[data-recent]')];
  const at = before.findIndex((r) => r.dataset.recent === id);
  try {
    await SHELL.invoke('forget_recent', { id });
  } catch (e) {
    toastErr(e);
    return;
  }
  recent = recent.filter((r) => r.id !== id);
  render();
  const rows = $('recent-list').querySelectorAll('.vs-row[data-recent]');
  if (rows.length) rows[Math.min(Math.max(at, 0), rows.length - 1)].focus({ preventScroll: true });
}

$('clear-recent').addEventListener('click', async () => {
  const yes = await ask(t('ask.clear_title'), t('ask.clear_text'), t('ask.clear'), $('clear-recent'));
  if (!yes) return;
  try {
    await SHELL.invoke('clear_recent');
  } catch (e) {
    toastErr(e);
    return;
  }
  recent = [];
  render();
});

for (const id of ['choose', 'side-choose']) $(id).addEventListener('click', () => chooseFiles());

// The room a scrollbar takes from the list, for the style sheet to give back.
new ResizeObserver(() => {
  const list = $('recent-list');
  list.style.setProperty('--sb', Math.max(0, list.offsetWidth - list.clientWidth) + 'px');
}).observe($('recent-list'));

// ---- the side's width -------------------------------------------------------------------------------

const sideDrag = { pointer: null, x: 0, from: 0, width: 0, frame: 0 };

function keepSide(px) {
  if (px !== sideWidth()) setPref('side', px);
}

$('side-edge').addEventListener('pointerdown', (e) => {
  if (e.button !== 0) return;
  e.preventDefault();
  const edge = $('side-edge');
  edge.setPointerCapture(e.pointerId);
  sideDrag.pointer = e.pointerId;
  sideDrag.x = e.clientX;
  sideDrag.from = sideWidth();
  sideDrag.width = sideDrag.from;
  edge.classList.add('is-held');
  document.documentElement.classList.add('is-sizing');
});

$('side-edge').addEventListener('pointermove', (e) => {
  if (sideDrag.pointer !== e.pointerId) return;
  sideDrag.width = sideDrag.from + (e.clientX - sideDrag.x);
  if (!sideDrag.frame) {
    sideDrag.frame = requestAnimationFrame(() => {
      sideDrag.frame = 0;
      showSide(sideDrag.width);
    });
  }
});

function endSideDrag(e) {
  if (sideDrag.pointer !== e.pointerId) return;
  sideDrag.pointer = null;
  cancelAnimationFrame(sideDrag.frame);
  sideDrag.frame = 0;
  $('side-edge').classList.remove('is-held');
  document.documentElement.classList.remove('is-sizing');
  const px = showSide(sideDrag.width);
  if (px !== sideDrag.from) setPref('side', px);
}

$('side-edge').addEventListener('pointerup', endSideDrag);
$('side-edge').addEventListener('pointercancel', endSideDrag);

// A double-click fits the side to its longest name.
$('side-edge').addEventListener('dblclick', () => {
  const names = $('recent-list').querySelectorAll('.vs-name');
  if (!names.length) return;
  let more = -Infinity;
  const range = document.createRange();
  for (const span of names) {
    range.selectNodeContents(span);
    more = Math.max(more, Math.ceil(range.getBoundingClientRect().width) - span.clientWidth);
  }
  const px = showSide(sideWidth() + more);
  keepSide(px);
});

$('side-edge').addEventListener('keydown', (e) => {
  const now = sideWidth();
  const to = { ArrowLeft: now - 16, ArrowRight: now + 16, Home: SIDE_MIN, End: sideMax() }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  keepSide(showSide(to));
});
