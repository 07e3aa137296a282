// About: it lies over the screen that opened it, which stays as it was beneath, with its three
// sheets (privacy, model credits, licences) and the mascot beside the words.

// What About holds beside its words.
const aboutScreen = {
  from: null,            // gets the keyboard back when About closes
  mascot: undefined,     // undefined until About first opens; then the controller, or null
  mascotFiles: null,     // the one promise of loading the mascot
  creditsFilled: false,  // the model credits and the licence notices are drawn
  noticesFilled: false,
};
const scripts = new Map();
const SHEETS = ['credits', 'notices', 'privacy'];
const SYSTEM_NAMES = { macos: 'macOS', windows: 'Windows', linux: 'Linux' };

// A page script loaded once; a failed load is not tried again.
function loadScript(src) {
  if (!scripts.has(src)) {
    scripts.set(src, new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = src;
      s.onload = () => resolve();
      s.onerror = () => reject(new Error(src + ' could not be loaded'));
      document.head.append(s);
    }));
  }
  return scripts.get(src);
}

function loadMascot() {
  if (!aboutScreen.mascotFiles) {
    aboutScreen.mascotFiles = loadScript('mascot-model.js')
      .then(() => loadScript('mascot.js'))
      .then(() => { aboutScreen.mascot = drawMascot($('about-stage'), $('mascot'), {}) || null; })
      .catch(() => { aboutScreen.mascot = null; });
  }
  return aboutScreen.mascotFiles;
}

// The stage is dropped when one column leaves it under 120 pixels. Measured with the stage in
// place, so that a window that grows a little gets it back only once the words leave it room.
function fitStage() {
  const sec = $('about');
  if (!about) return;
  sec.classList.remove('short-stage');
  const oneColumn = getComputedStyle(sec).gridTemplateColumns.trim().split(/\s+/).length < 2;
  const words = sec.querySelector('.vs-about-text').scrollHeight;
  sec.classList.toggle('short-stage', oneColumn && sec.clientHeight - words < 120);
}

const stageWatch = new ResizeObserver(() => fitStage());

function openAbout() {
  if (about || !st) return;
  closeMenu();
  pausePlayback();
  aboutScreen.from = document.activeElement;
  about = true;
  const v = $('about-version');
  const backend = String(st.backend || '');
  const name = backend.split(' (')[0] + (st.neural ? ', ANE' : '');
  v.textContent = t(st.store ? 'about.version_store' : 'about.version', { version: st.version, backend: name });
  v.title = backend;
  document.body.classList.add('is-about');
  $('about').hidden = false;
  $('about-back').focus({ preventScroll: true });
  loadMascot().then(() => {
    $('about').classList.toggle('no-stage', !aboutScreen.mascot);
    stageWatch.observe($('about'));
    fitStage();
    if (about && aboutScreen.mascot && !openSheetId()) aboutScreen.mascot.show();
  });
}

function closeAbout() {
  if (!about) return false;
  about = false;
  closeSheet();
  if (aboutScreen.mascot) aboutScreen.mascot.hide();
  stageWatch.disconnect();
  document.body.classList.remove('is-about');
  $('about').hidden = true;
  if (aboutScreen.from && document.contains(aboutScreen.from) && aboutScreen.from.getClientRects().length) {
    aboutScreen.from.focus({ preventScroll: true });
  }
  aboutScreen.from = null;
  return true;
}

// ---- sheets ----------------------------------------------------------------------------------

function openSheetId() {
  return SHEETS.find((id) => !$(id).hidden) || null;
}

function openSheet(id) {
  if (!about || openSheetId()) return;
  const body = $(id + '-body');
  body.scrollTop = 0;
  $(id).hidden = false;
  body.focus({ preventScroll: true });
  if (aboutScreen.mascot) aboutScreen.mascot.hide();
}

function closeSheet() {
  const id = openSheetId();
  if (!id) return false;
  $(id).hidden = true;
  $(id + '-open').focus({ preventScroll: true });
  if (aboutScreen.mascot && about) aboutScreen.mascot.show();
  return true;
}

for (const id of SHEETS) {
  $(id + '-close').addEventListener('click', () => closeSheet());
  $(id).addEventListener('click', (e) => {
    if (e.target === $(id)) closeSheet();
  });
  // Tab moves between the close button and the body only.
  $(id).addEventListener('keydown', (e) => {
    if (e.key !== 'Tab') return;
    e.preventDefault();
    const close = $(id + '-close');
    (document.activeElement === close ? $(id + '-body') : close).focus();
  });
}

$('privacy-open').addEventListener('click', () => {
  if (st && st.data_in_package) $('privacy-uninstall').textContent = t('privacy.choice_uninstall_store');
  openSheet('privacy');
});

// ---- model credits ---------------------------------------------------------------------------


function linkHtml(url, text, cls = '') {
  return `<a href="${esc(url)}"${cls ? ` class="${cls}"` : ''}>${nowrapHtml(esc(text))}</a>`;
}

// The last word and the external icon wrap together: the icon never starts a line alone.
function nowrapHtml(html) {
  const at = html.lastIndexOf(' ');
  return html.slice(0, at + 1) + `<span class="vs-nowrap">${html.slice(at + 1)}${ICON.external}</span>`;
}

function creditsHtml(list) {
  const order = ['transcribe', 'diarize', 'vad'].filter((k) => list.some((c) => c.task === k));
  for (const c of list) if (!order.includes(c.task)) order.push(c.task);
  let html = `<p class="vs-small">${esc(t('credits.intro'))}</p>`;
  for (const task of order) {
    const known = ['transcribe', 'diarize', 'vad'].includes(task);
    html += `<h3>${esc(t(known ? 'credits.task_' + task : 'credits.task_other'))}</h3>`;
    for (const c of list.filter((x) => x.task === task)) {
      html += '<div class="vs-mcredit">' + linkHtml(c.source, c.name, 'vs-mname') +
        `<p>${t('credits.by_html', { by: esc(c.by), license: linkHtml(c.license_url, c.license) })}</p>`;
      if (c.changes === 'int8') html += `<p>${esc(t('credits.changes_int8'))}</p>`;
      if (c.notice) html += `<p>${esc(c.notice)}</p>`;
      html += '</div>';
    }
  }
  return html;
}

async function openCredits() {
  if (!about || openSheetId()) return;
  if (!aboutScreen.creditsFilled) {
    let list;
    try {
      list = JSON.parse(await SHELL.invoke('credits'));
      if (!Array.isArray(list)) throw new Error('the credits are not a list');
      $('credits-body').innerHTML = creditsHtml(list.filter((c) => c && typeof c === 'object'));
    } catch (e) {
      toastErr(e);
      return;
    }
    aboutScreen.creditsFilled = true;
  }
  openSheet('credits');
}

$('credits-open').addEventListener('click', () => openCredits());

// ---- licence notices -------------------------------------------------------------------------


function noticeRow(name, licence, notice, code) {
  return `<li><span class="vs-nn${code ? ' vs-code' : ''}">${esc(name)}</span>` +
    `<span class="vs-nl">${esc(licence)}</span><span class="vs-nc">${esc(notice)}</span></li>`;
}

function noticesHtml(npu, platform = st ? st.platform : '', notices = NOTICES) {
  const bit = notices.systems[platform] || 0;
  const listed = (systems) => !bit || !systems || (systems & bit) !== 0;
  const extras = notices.extras.filter((e) => listed(e[4]));
  const packages = notices.packages.filter((p) => listed(p[4]));
  const keys = [];
  for (const e of extras) for (const k of e[5]) if (!keys.includes(k)) keys.push(k);
  for (const p of packages) for (const k of p[5]) if (!keys.includes(k)) keys.push(k);
  let html = `<p class="vs-small">${esc(t('notices.intro'))}</p>`;
  html += `<h3>${esc(t('notices.type'))}</h3><ul class="vs-nlist">`;
  for (const e of extras.filter((x) => x[0] === 'type')) html += noticeRow(e[1], e[3], e[2], false);
  html += `</ul><h3>${esc(t('notices.libraries', { system: SYSTEM_NAMES[platform] || String(platform || '') }))}</h3>`;
  html += '<ul class="vs-nlist">';
  for (const e of extras.filter((x) => x[0] === 'code')) html += noticeRow(e[1], e[3], e[2], false);
  for (const p of packages) html += noticeRow(p[0] + ' ' + p[1], p[2], p[3], true);
  if (npu) {
    html += noticeRow('Qualcomm AI Runtime ' + String(npu.version || ''), 'Proprietary',
      'Copyright (c) Qualcomm Technologies, Inc.', false);
  }
  html += `</ul><h3>${esc(t('notices.texts'))}</h3>`;
  for (const k of keys) {
    const text = notices.texts[k];
    if (text) html += `<h4>${esc(text.title)}</h4><pre>${esc(text.text)}</pre>`;
  }
  if (npu && Array.isArray(npu.files)) {
    for (const f of npu.files) html += `<h4>${esc('Qualcomm AI Runtime: ' + f.name)}</h4><pre>${esc(f.text)}</pre>`;
  }
  return html;
}

async function openNotices() {
  if (!about || openSheetId()) return;
  try {
    await loadScript('notices.js');
  } catch (e) {
    toast(t('notices.failed'), { err: true, detail: e.message });
    return;
  }
  let npu = null;
  try {
    npu = await SHELL.invoke('npu_notice');
  } catch (e) {
    npu = null;
  }
  if (!about) return;
  if (!aboutScreen.noticesFilled) {
    $('notices-body').innerHTML = noticesHtml(npu);
    aboutScreen.noticesFilled = true;
  }
  openSheet('notices');
}

$('notices-open').addEventListener('click', () => openNotices());

// ---- links -----------------------------------------------------------------------------------

// Links never navigate the web view: the back end opens them in the browser.
$('about').addEventListener('click', (e) => {
  const a = e.target instanceof Element && e.target.closest('a[href]');
  if (!a) return;
  e.preventDefault();
  SHELL.invoke('open_link', { url: a.href }).catch(toastErr);
});
$('about').addEventListener('auxclick', (e) => {
  if (e.button === 1 && e.target instanceof Element && e.target.closest('a[href]')) e.preventDefault();
});
$('about').addEventListener('mousedown', (e) => {
  if (e.button === 1 && e.target instanceof Element && e.target.closest('a[href]')) e.preventDefault();
});

// Every link of the section gets its external icon, wrapping with the link's last word.
function decorateAboutLinks() {
  for (const a of $('about').querySelectorAll('a[href]')) {
    if (!a.querySelector('.vs-nowrap')) a.innerHTML = nowrapHtml(a.innerHTML);
  }
}

document.addEventListener('click', (e) => {
  if (e.target instanceof Element && e.target.closest('[data-about]')) openAbout();
});
$('about-back').addEventListener('click', () => closeAbout());
