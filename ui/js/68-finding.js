// Finding speakers: the Speakers button's clicks, the offer to download the speaker model, its
// download's events, and the search over a finished transcript's recording with its progress on
// the strip. One download or search at a time for the whole page (spkBusy).

// Asks to download the speaker model and starts it: "here" (nothing to ask), "no", "failed" or
// "started". still: asked after a yes, whether the step still applies.
async function askModel(from, still = () => true) {
  const d = st && st.diarizer;
  if (!d || d.have) return 'here';
  const yes = await ask(t('speakers.ask_title'), t('speakers.ask_about', { mb: num(mb(d.bytes || 0)), n: SPEAKERS }),
    t('speakers.download'), from, { safe: true });
  if (!yes || !still()) return 'no';
  try {
    await SHELL.invoke('download_diarizer');
  } catch (e) {
    toastErr(e);
    return 'failed';
  }
  spkBusy = 'downloading';
  updateReadySpk();
  if (manageOpen()) renderManage();
  return 'started';
}

$('spk').addEventListener('click', async (e) => {
  const f = current();
  if (spkBusy || !f) return;
  const mode = modeOf(f);
  if (mode === 'running') {
    spkWhileRunning(f);
    return;
  }
  if (mode !== 'review') return;
  if (spkMenu(f)) {
    speakersMenu(f, $('spk'), fromKeyboard(e));
    return;
  }
  if (f.hidden && present(f).length) {
    f.hidden = false;
    spkChanged(f);
    return;
  }
  if (st.diarizer && !st.diarizer.have) {
    const got = await askModel($('spk'));
    if (got === 'no') return;
    if (got === 'started') spkFor = f;
    spkRefresh(f);
    return;
  }
  findSpeakers(f);
});

// The Speakers button while the file is transcribed: for this file alone.
async function spkWhileRunning(f) {
  closeMenu();
  if (f.diarizing || f.findAfter) {
    f.findAfter = false;
    if (f.diarizing) {
      f.diarizing = false;
      f.quiet = true;
      SHELL.invoke('quiet', { id: f.id }).catch(() => {});
      for (const s of f.segments) delete s.speaker;
    }
  } else {
    if (st.diarizer && !st.diarizer.have) {
      const got = await askModel($('spk'), () => modeOf(f) === 'running');
      if (got === 'no' || got === 'failed') return;
      if (got === 'started') spkFor = f;
    }
    f.findAfter = true;
  }
  if (f !== current() || viewName() !== 'work' || modeOf(f) !== 'running') return;
  updateSpeakers(f);
  drawBar(f);
  const tr = $('transcript');
  const keep = tr.scrollTop;
  transcriptView.draw(f, 'running');
  tr.scrollTop = keep;
}

// Each "download" event of the speaker model that is not the setup screen's own.
function diarizerDownload(s) {
  if (downloadOver(s)) {
    spkBusy = '';
    const asked = spkFor;
    spkFor = null;
    refresh().catch(toastErr).then(() => {
      if (manageOpen()) renderManage();
      updateReadySpk();
      if (s.step !== 'done') {
        spkRefresh(current());
        return;
      }
      const f = current();
      if (f && f === asked && modeOf(f) === 'review' && !present(f).length) {
        f.findAfter = false;
        findSpeakers(f);
      } else {
        spkRefresh(f);
      }
    });
    if (s.step === 'done') toast(t('speakers.ready'));
    else if (s.problem) toastErr(s.problem);
    return;
  }
  const was = spkBusy;
  spkBusy = 'downloading';
  // A failure the back end tries again by itself: said once, and the download goes on.
  if (s.step === 'failed') {
    if (!s.trying && s.problem) toastErr(s.problem);
  } else if (s.total > 0) toast(t('speakers.downloading', { pct: percent(s.got / s.total) + '%' }), { going: true });
  if (was !== spkBusy) updateReadySpk();
  if (viewName() === 'work' && current()) updateSpeakers(current());
}

// The speakers of a stored transcript found from its recording.
async function findSpeakers(f) {
  if (!f.recentId || spkBusy) {
    spkRefresh(f);
    return;
  }
  spkBusy = 'finding';
  manageRunning();
  if (f.id === player.fileId) pausePlayback();
  f.finding = { done: 0, closed: [], open: [] };
  if (f === current() && viewName() === 'work') updateSpeakers(f);
  showFinding(f);
  try {
    const r = await SHELL.invokeParts('find_speakers', { id: f.recentId });
    if (!r || typeof r !== 'object' || !Array.isArray(r.segments)) {
      throw { key: 'problem.unexpected', args: {}, detail: 'the speaker search gave no segments' };
    }
    f.segments = r.segments.filter((s) => s && typeof s === 'object');
    f.stretches = Array.isArray(r.stretches) ? r.stretches : [];
    f.diarizer = typeof r.diarizer === 'string' ? r.diarizer : '';
    f.names = [];
    f.hidden = false;
    f.kept = true;  // the search stored what it answers
    listsChanged(f);
    f.listsKept = f.listsAt;
  } catch (e) {
    toastErr(e);
  }
  f.finding = null;
  spkBusy = '';
  manageRunning();
  showFinding(f);
  spkRefresh(f);
}

// The strip during a search: its progress where play and the time were, the waveform filling up
// to what has been heard, and the speakers heard so far over it.
function showFinding(f) {
  if (!f || f !== current() || viewName() !== 'work' || modeOf(f) !== 'review') return;
  const search = f.finding;
  drawBar(f);
  for (const id of ['transport', 'time', 'vol-box']) $(id).hidden = !!search;
  for (const id of ['prog', 'pace']) $(id).hidden = !search;
  const wave = $('wave');
  const btn = $('wavebtn');
  btn.disabled = !!search || !playable(f);
  if (!search) {
    for (const a of ['role', 'aria-label', 'aria-valuemin', 'aria-valuemax', 'aria-valuenow']) wave.removeAttribute(a);
    btn.setAttribute('aria-label', t('wave.jump'));
    $('prog').title = '';
    $('pace').textContent = '';
    showTime(f.pos);
    return;
  }
  const done = Math.min(1, Math.max(0, search.done || 0));
  const pct = percent(done);
  $('pct').textContent = pct + '%';
  $('prog').style.setProperty('--done', done * 100 + '%');
  let left = '';
  if (search.t0 !== undefined) {
    const secs = (performance.now() - search.t0) / 1000;
    const rate = secs > 0 ? (done - search.d0) / secs : 0;
    if (rate > 0 && done - search.d0 >= 0.02) left = timeLeft((1 - done) / rate);
  }
  $('prog').title = left;
  $('pace').textContent = t('speakers.finding');
  wave.setAttribute('role', 'progressbar');
  wave.setAttribute('aria-label', t('speakers.finding'));
  wave.setAttribute('aria-valuemin', '0');
  wave.setAttribute('aria-valuemax', '100');
  wave.setAttribute('aria-valuenow', String(pct));
  setHead(wave, done);
  btn.removeAttribute('aria-label');
}

// A search's progress: for the open transcript whose search runs, else nothing.
function onFinding(p) {
  if (!p || typeof p !== 'object' || typeof p.recent !== 'string') return;
  const f = files.find((x) => x.recentId === p.recent && x.finding);
  if (!f) return;
  const s = f.finding;
  const done = Number.isFinite(p.done) ? Math.min(1, Math.max(0, p.done)) : s.done;
  if (s.t0 === undefined) {
    s.t0 = performance.now();
    s.d0 = done;
  }
  s.done = done;
  const list = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);
  // Appended in place: a long recording's search brings hundreds of thousands of them.
  for (const x of list(p.closed)) s.closed.push(x);
  s.open = list(p.open);
  showFinding(f);
}

if (SHELL) SHELL.listen('finding', onFinding);
