// The setup screen: the choice of a speech model, its download (progress, pause, resume,
// cancel, failure and retry), the speaker model's download after it, and the words of the
// catalog and of languages that the model menu shares.

// What the setup screen was last drawn for, and the languages' names in words.
const setupScreen = {
  key: '',
  langNames: null,
};

let preparing = false;
// The built-in model server, named while a download has not told its own host yet.
const MODEL_HOST = 'models.vesmer.org';

// ---- catalog words and language names ----------------------------------------------------------

function catalog() {
  return st && Array.isArray(st.catalog) ? st.catalog : [];
}

function entryOf(name) {
  return catalog().find((m) => m.name === name) || null;
}

function labelOf(m) {
  return t('catalog.' + m.key);
}

function aboutOf(m) {
  return t('catalog.' + m.key + '.about');
}

// A model's label by name; a model the catalog lacks goes by its name.
function labelNamed(name) {
  const m = entryOf(name);
  return m ? labelOf(m) : String(name);
}

function ownLang() {
  const l = String(navigator.language || '').slice(0, 2).toLowerCase();
  return /^[a-z]{2}$/.test(l) ? l : 'en';
}

function langName(code) {
  try {
    if (setupScreen.langNames === null) setupScreen.langNames = typeof Intl.DisplayNames === 'function'
      ? new Intl.DisplayNames(['en'], { type: 'language' }) : false;
    const n = setupScreen.langNames ? setupScreen.langNames.of(code) : '';
    return n && n !== code ? n : String(code);
  } catch (e) {
    return String(code);
  }
}

function langsOf(m) {
  const codes = Array.isArray(m.languages) ? m.languages : [];
  return codes.map((code) => ({ code, name: langName(code) })).sort((a, b) => a.name.localeCompare(b.name, 'en'));
}

// The description's markup, naming the system's language among several when it is one of them.
function withOwn(m, html) {
  const codes = Array.isArray(m.languages) ? m.languages : [];
  if (codes.length < 2 || !codes.includes(ownLang())) return html;
  return esc(t('models.languages_among', { lang: langName(ownLang()), languages: '\u0000' })).replace('\u0000', html);
}

// ---- what to download ---------------------------------------------------------------------------

function speakersWanted() {
  return !!(prefs.speakers && st && st.diarizer && !st.diarizer.have);
}

function firstState(name, got, total, more = {}) {
  return Object.assign({ name, step: 'downloading', got, total, speed: 0, host: '', problem: null,
    retry: false, trying: false, speakers: false }, more);
}

async function startDownload(m) {
  dl = firstState(m.name, m.partial || 0, m.bytes || 0);
  setupScreen.key = '';
  render();
  try {
    await SHELL.invoke('download_model', { name: m.name });
  } catch (e) {
    if (dl && dl.name === m.name) {
      dl = null;
      speakersNext = false;
      setupScreen.key = '';
      render();
    }
    toastErr(e);
  }
}

// The speaker model's download right after the first model's.
async function startSpeakers(host) {
  dl = firstState(st.diarizer.name, 0, st.diarizer.bytes || 0, { host: host || '', speakers: true });
  setupScreen.key = '';
  render();
  try {
    await SHELL.invoke('download_diarizer');
  } catch (e) {
    dl = null;
    setupScreen.key = '';
    refresh().catch(() => {});
    toastErr(e);
  }
}

async function useOwnFile() {
  try {
    const used = await SHELL.invoke('use_model_file');
    if (used !== true) return;
    if (dl) await SHELL.invoke('cancel_download');
    await refresh();
  } catch (e) {
    toastErr(e);
  }
}

function invokeOr(command, args) {
  return SHELL.invoke(command, args).catch(toastErr);
}

function resume() {
  if (!dl) return;
  if (dl.speakers) invokeOr('download_diarizer');
  else invokeOr('download_model', { name: dl.name });
}

async function go() {
  const m = entryOf(choice);
  if (!m) return;
  if (!m.have) {
    speakersNext = speakersWanted();
    await startDownload(m);
    return;
  }
  try {
    await SHELL.invoke('choose_model', { name: m.name });
    await refresh();
  } catch (e) {
    toastErr(e);
  }
}

// ---- drawing -----------------------------------------------------------------------------------

function setupMode() {
  if (!dl) return 'choose';
  return dl.step === 'checking' ? 'downloading' : dl.step;
}

function renderSetup() {
  const mode = setupMode();
  const p = dl && dl.problem && typeof dl.problem === 'object' ? dl.problem : {};
  const key = mode === 'failed' ? [mode, p.key || '', !!dl.retry].join(' ') : mode;
  if (key === setupScreen.key) {
    if (mode === 'choose') updateChoice();
    else updateDownload();
    return;
  }
  setupScreen.key = key;
  const body = $('setup-body');
  if (mode === 'choose') {
    body.innerHTML = choiceHtml();
    for (const r of body.querySelectorAll('input[name="model"]')) {
      r.addEventListener('change', () => {
        if (r.checked) choice = r.value;
        updateChoice();
      });
    }
    for (const b of body.querySelectorAll('[data-langs]')) {
      b.addEventListener('click', (e) => {
        e.preventDefault();
        const box = b.closest('.vs-choice').querySelector('.vs-langs-box');
        box.hidden = !box.hidden;
        b.setAttribute('aria-expanded', String(!box.hidden));
      });
    }
    for (const box of body.querySelectorAll('.vs-langs')) {
      box.style.gridTemplateRows = `repeat(${Math.ceil(box.children.length / 3)}, auto)`;
    }
    for (const a of body.querySelectorAll('a[data-link]')) {
      a.addEventListener('click', (e) => {
        e.preventDefault();
        invokeOr('open_link', { url: a.getAttribute('href') });
      });
    }
    $('go').addEventListener('click', go);
    $('have-file').addEventListener('click', useOwnFile);
    updateChoice();
  } else if (mode === 'failed') {
    body.innerHTML = failedHtml();
    $('dl-retry').addEventListener('click', () => invokeOr('download_model', { name: dl.name }));
    $('dl-file').addEventListener('click', useOwnFile);
    $('dl-cancel').addEventListener('click', () => invokeOr('cancel_download'));
    updateDownload();
  } else {
    body.innerHTML = downloadHtml();
    $('dl-pause').addEventListener('click', () => {
      if (dl && dl.step === 'paused') resume();
      else invokeOr('pause_download');
    });
    $('dl-cancel').addEventListener('click', () => invokeOr('cancel_download'));
    updateDownload();
  }
}

function intro(title) {
  return WORDMARK() + `<div class="vs-intro"><h1 class="vs-lead">${esc(title)}</h1></div>`;
}

function pickChoice() {
  const list = catalog();
  if (entryOf(choice)) return;
  const inUse = st && st.model ? entryOf(st.model) : null;
  const mine = list.find((m) => Array.isArray(m.languages) && m.languages.includes(ownLang()));
  choice = inUse ? inUse.name : mine ? mine.name : list.length ? list[0].name : '';
}

function choiceHtml() {
  pickChoice();
  const cards = catalog().map((m) => {
    const langs = Array.isArray(m.languages) ? m.languages : [];
    const about = esc(aboutOf(m));
    let desc = esc(m.name) + DOT;
    let box = '';
    if (langs.length > 1) {
      desc += withOwn(m, `<button type="button" class="vs-linkbtn vs-linkbtn-sm" data-langs aria-expanded="false">${about}</button>`);
      const own = ownLang();
      const names = langsOf(m).map((l) => l.code === own ? `<b>${esc(l.name)}</b>` : `<span>${esc(l.name)}</span>`);
      box = `<div class="vs-langs-box" hidden><div class="vs-langs">${names.join('')}</div>`;
      if (typeof m.accuracy === 'string' && /^https?:\/\//i.test(m.accuracy)) {
        box += `<p class="vs-langs-note">${esc(t('setup.accuracy'))} <a href="${esc(m.accuracy)}" data-link>` +
          `${esc(t('setup.details'))}${ICON.external}</a></p>`;
      }
      box += '</div>';
    } else {
      desc += about;
    }
    const stamp = m.have ? t('setup.on_computer') : t('setup.size', { mb: num(mb(m.bytes || 0)) });
    return `<label class="vs-choice"><input type="radio" name="model" value="${esc(m.name)}"` +
      `${m.name === choice ? ' checked' : ''}><span class="vs-name">${esc(labelOf(m))}</span>` +
      `<span class="vs-stamp">${esc(stamp)}</span><span class="vs-desc">${desc}</span>${box}</label>`;
  }).join('');
  return intro(t('setup.title')) +
    `<fieldset class="vs-choices"><legend>${esc(t('setup.legend'))}</legend>${cards}</fieldset>` +
    '<div class="vs-foot-col"><button type="button" id="go" class="vs-btn vs-btn-lg vs-btn-primary vs-wide"></button>' +
    `<div class="vs-foot-row"><button type="button" id="have-file" class="vs-linkbtn">${esc(t('setup.have_file'))}</button>` +
    '<span id="go-note" class="vs-small"></span></div></div>';
}

function updateChoice() {
  pickChoice();
  const body = $('setup-body');
  for (const card of body.querySelectorAll('.vs-choice')) {
    const r = card.querySelector('input');
    card.classList.toggle('is-on', r.value === choice);
    if (r.value === choice && !r.checked) r.checked = true;
  }
  const m = entryOf(choice);
  const goBtn = $('go');
  if (!goBtn) return;
  goBtn.disabled = !m;
  let words = '';
  if (m && m.have) words = t('setup.use', { label: labelOf(m) });
  else if (m && m.partial > 0) words = t('setup.download_rest', { label: labelOf(m), mb: num(mb(m.bytes - m.partial)) });
  else if (m) words = t('setup.download', { label: labelOf(m), mb: num(mb(m.bytes || 0)) });
  goBtn.innerHTML = (m && m.have ? ICON.check : ICON.download) + `<span>${esc(words)}</span>`;
  const n = waiting();
  let note = '';
  if (n) note = t('setup.waiting', { n });
  else if (m && !m.have && speakersWanted()) note = t('setup.then_speakers', { mb: num(mb(st.diarizer.bytes || 0)) });
  $('go-note').textContent = note;
}

function downloadHtml() {
  const title = dl.speakers ? t('download.title_speakers') : t('download.title', { label: labelNamed(dl.name) });
  return intro(title).replace('</h1>', '</h1>' + `<p class="vs-small">${t('download.from_html',
    { file: esc(dl.name), host: '<span id="dl-host"></span>' })}</p>`) +
    '<div class="vs-dl"><div class="vs-dl-row"><span id="dl-pct" class="vs-figure"></span>' +
    '<span id="dl-nums" class="vs-stamp"></span></div>' +
    `<div id="dl-bar" class="vs-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-label="${esc(t('download.bar'))}"><i></i></div></div>` +
    '<div class="vs-foot-row"><button type="button" id="dl-pause" class="vs-btn vs-btn-lg"></button>' +
    `<button type="button" id="dl-cancel" class="vs-btn vs-btn-lg vs-btn-ghost">${esc(t('download.cancel'))}</button>` +
    '<span id="dl-next" class="vs-small"></span></div>';
}

function failedHtml() {
  const p = dl.problem;
  const got = dl.got > 0
    ? t('download.stopped_at', { got: num(mb(dl.got)), total: num(mb(dl.total)) }) : t('download.nothing_yet');
  const detail = p && typeof p === 'object' && typeof p.detail === 'string' ? p.detail : '';
  return intro(words(p)) +
    '<div class="vs-stopped">' +
    `<div id="dl-bar" class="vs-bar is-paused" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-label="${esc(t('download.bar_stopped'))}"><i></i></div>` +
    `<p class="vs-stopped-at vs-small">${ICON.alert}<span>${esc(got)}</span>` +
    `${dl.retry ? '<span id="dl-auto"></span>' : ''}</p>` +
    (detail ? `<details class="vs-details"><summary>${ICON.down}<span>${esc(t('download.details'))}</span></summary>` +
      `<div class="vs-details-text">${esc(detail)}</div></details>` : '') +
    '</div><div class="vs-foot-row">' +
    '<button type="button" id="dl-retry" class="vs-btn vs-btn-lg vs-btn-primary"></button>' +
    `<button type="button" id="dl-file" class="vs-btn vs-btn-lg">${esc(t('download.use_file'))}</button>` +
    `<button type="button" id="dl-cancel" class="vs-btn vs-btn-lg vs-btn-ghost">${esc(t('download.cancel'))}</button></div>`;
}

function updateDownload() {
  if (!dl) return;
  const mode = setupMode();
  const total = Number(dl.total) || 0;
  const got = Number(dl.got) || 0;
  const p = total > 0 ? Math.min(1, Math.max(0, got / total)) : 0;
  const bar = $('dl-bar');
  if (bar) {
    bar.firstElementChild.style.width = (p * 100).toFixed(1) + '%';
    bar.setAttribute('aria-valuenow', String(percent(p)));
    bar.classList.toggle('is-paused', mode !== 'downloading');
  }
  if (mode === 'failed') {
    const retry = $('dl-retry');
    retry.disabled = !!dl.trying;
    retry.textContent = t(dl.trying ? 'download.trying' : 'download.try_again');
    const auto = $('dl-auto');
    if (auto) auto.textContent = dl.trying ? '' : t('download.retrying');
    return;
  }
  const checking = dl.step === 'checking';
  const paused = dl.step === 'paused';
  $('dl-host').textContent = dl.host || MODEL_HOST;
  $('dl-pct').textContent = percent(checking ? 1 : p) + '%';
  const figs = { got: num(mb(got)), total: num(mb(total)) };
  let nums;
  if (checking) nums = t('download.checking');
  else if (paused) nums = t('download.progress_paused', figs);
  else if (dl.speed > 0) {
    nums = t('download.progress_speed', Object.assign(figs,
      { speed: num(dl.speed / 1e6, 1), left: timeLeft(Math.max(0, total - got) / dl.speed) }));
  } else nums = t('download.progress', figs);
  $('dl-nums').textContent = nums;
  const pause = $('dl-pause');
  pause.textContent = t(paused ? 'download.resume' : 'download.pause');
  pause.classList.toggle('vs-btn-primary', paused);
  pause.disabled = checking;
  const n = waiting();
  $('dl-next').textContent = n ? t('setup.waiting', { n }) : '';
}

// ---- events ------------------------------------------------------------------------------------

function isProgress(s) {
  return !!s && typeof s === 'object' && typeof s.name === 'string' && typeof s.step === 'string';
}

// Whether a download has ended: done, cancelled, or a failure the back end will not try again.
function downloadOver(s) {
  return s.step === 'done' || s.step === 'cancelled' || (s.step === 'failed' && !s.retry);
}

// The speaker model's download that follows the first model's, on the setup screen.
function setupSpeakers(s) {
  if (downloadOver(s)) {
    dl = null;
    setupScreen.key = '';
    refresh().catch(toastErr);
    if (s.step === 'done') toast(t('speakers.ready'));
    else if (s.problem) toastErr(s.problem);
    return;
  }
  dl = Object.assign({}, s, { speakers: true });
  if (viewName() === 'setup') renderSetup();
}

function onDownload(s) {
  if (!isProgress(s) || !st) return;
  const spk = st.diarizer && s.name === st.diarizer.name;
  if (spk && dl && dl.speakers) {
    setupSpeakers(s);
    return;
  }
  if (spk) {
    diarizerDownload(s);
    return;
  }
  if (typeof manageDownload === 'function' && manageDownload(s)) return;
  // A download of another model than the one shown, or one that started behind a ready model,
  // never takes the window; the end of one behind a ready model brings the state up to date.
  const ours = dl ? dl.name === s.name : !st.ready;
  if (s.step === 'done' || s.step === 'cancelled') {
    if (!ours) {
      if (!dl) refresh().catch(toastErr);
      return;
    }
    if (s.step === 'done' && speakersNext && speakersWanted()) {
      speakersNext = false;
      startSpeakers(s.host);
      return;
    }
    speakersNext = false;
    dl = null;
    setupScreen.key = '';
    refresh().catch(toastErr);
    if (s.step === 'done') toast(t('models.ready', { label: labelNamed(s.name) }));
    return;
  }
  if (!ours) return;
  dl = Object.assign({}, s, { speakers: false });
  if (viewName() === 'setup') renderSetup();
}

function onPreparing(on) {
  preparing = on === true;
  if (preparing) toast(t('model.preparing_pc'), { going: true });
  else toast(t('model.prepared'));
  if (current() && viewName() === 'work') render();
}

if (SHELL) {
  SHELL.listen('download', onDownload);
  SHELL.listen('preparing', onPreparing);
}
