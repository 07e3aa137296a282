// Copy and save: the text of every format is made by the back end.

const FORMATS = [
  { ext: 'txt', label: 'format.txt', timed: 'format.txt_times', key: 'S', shift: false },
  { ext: 'srt', label: 'format.srt', timed: 'format.srt', key: 'S', shift: true },
  { ext: 'vtt', label: 'format.vtt', timed: 'format.vtt' },
  { ext: 'md', label: 'format.md', timed: 'format.md_times' },
  { ext: 'json', label: 'format.json', timed: 'format.json' },
];

// The names a saved file gets: a list when the speakers show, or when the speaker model heard
// the recording and found no one; null for no speakers.
function namesSaved(f) {
  if (spkShown(f) || (!f.hidden && f.diarizer)) return Array.isArray(f.names) ? f.names : [];
  return null;
}

// What the back end makes a format's text from, but the segments.
function textFields(f, ext, times = !!prefs.times) {
  return {
    ext, name: f.name, duration: f.duration || 0, model: f.model || null, times,
    names: namesSaved(f), diarizer: f.diarizer || null,
  };
}

// With the segments. Each segment and word goes as an array of its fields, which the back end
// reads as it reads the object: a long transcript's segments are less than half the text to
// cross the bridge, which the page pays for by the byte.
function textArgs(f, ext, times = !!prefs.times) {
  const segments = f.segments.map((s) => [s.start, s.end, s.text, (s.words || []).map((w) => [w.start, w.end, w.text]),
    s.speaker === undefined ? null : s.speaker]);
  return { ...textFields(f, ext, times), segments };
}

// A transcript whose segments are stored as the page holds them (every edit stored: see
// spkChanged) is made from the stored copy, so that its segments never leave the page: for
// hours of speech that took the window a good part of a second each time. A stored copy that
// went meanwhile leaves the page's own to send.
async function saveText(f, ext) {
  const args = { original: f.path, nextTo: !!prefs.next_to_original };
  if (f.storing) await f.storing;
  if (f.kept && f.recentId && !f.finding) {
    try {
      return await SHELL.invoke('save_text', { ...args, ...textFields(f, ext), recent: f.recentId });
    } catch (e) {
      if (!(e && typeof e.key === 'string' && e.key.startsWith('recent.'))) throw e;
      f.kept = false;
    }
  }
  return SHELL.invoke('save_text', { ...args, ...textArgs(f, ext) });
}

function textOf(f, ext, times = !!prefs.times) {
  return SHELL.invoke('text_of', textArgs(f, ext, times));
}

function failureText(e) {
  if (e && typeof e === 'object' && typeof e.key === 'string') {
    return e.detail ? `${words(e)}: ${e.detail}` : words(e);
  }
  return detailOf(e);
}

// The clipboard is written while the click still counts as the user's: the text goes in as a
// promise, since the engine refuses a write that comes after an await.
async function copyText() {
  const f = current();
  if (!f || !f.segments.length) return;
  let textFailed = null;
  const text = textOf(f, 'txt', false).catch((e) => {
    textFailed = e;
    throw e;
  });
  try {
    if (window.ClipboardItem && navigator.clipboard && navigator.clipboard.write) {
      const blob = text.then((s) => new Blob([String(s)], { type: 'text/plain' }));
      await navigator.clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
    } else {
      await navigator.clipboard.writeText(String(await text));
    }
    toast(t('copy.done'));
  } catch (e) {
    // The clipboard may give up before the text has come: the text's own failure says more.
    await text.catch(() => {});
    toast(t('copy.failed'), { err: true, detail: failureText(textFailed || e) });
  }
}

async function save(ext) {
  if (viewName() === 'batch') {
    saveAll(ext);
    return;
  }
  const f = current();
  if (viewName() !== 'work' || !f || modeOf(f) !== 'review' || !f.segments.length) return;
  closeMenu();
  let slow = false;
  const timer = setTimeout(() => {
    slow = true;
    slowSave(f, 1);
  }, SLOW_SAVE_MS);
  try {
    // The back end makes the text and writes it: the text never comes to the page and back.
    const done = await saveText(f, ext);
    if (done && typeof done.path === 'string') toast(t('save.saved', { name: baseName(done.path) }), { reveal: done.path });
  } catch (e) {
    toastErr(e);
  } finally {
    clearTimeout(timer);
    if (slow) slowSave(f, -1);
  }
}

// A save still under way after a second turns the header's spinner until it ends: on a busy
// machine the wait is then seen as one, the window free meanwhile.
const SLOW_SAVE_MS = 1000;

function slowSave(f, step) {
  f.slowSaves = Math.max(0, (f.slowSaves || 0) + step);
  if (f === current() && viewName() === 'work') updateHead(f, modeOf(f));
}

function formatLabel(fm) {
  return t(prefs.times ? fm.timed : fm.label);
}

function saveMenu(anchor, keys) {
  const f = current();
  if (!f) return;
  let html = '';
  for (const fm of FORMATS) {
    html += `<button type="button" class="vs-mi" role="menuitem" data-save="${fm.ext}"><span>${esc(formatLabel(fm))}</span>` +
      `<small>${esc(stemOf(f.path) + '.' + fm.ext)}</small>` +
      (fm.key ? `<span class="vs-kbd">${esc(kbd(fm.key, fm.shift))}</span>` : '') + '</button>';
  }
  html += '<div class="vs-menu-sep" aria-hidden="true"></div>';
  html += checkHtml('next_to_original', esc(t('save.next_to'))) + checkHtml('times', esc(t('save.times')));
  openMenu(anchor, keys, html, 'right', (menu) => {
    for (const b of menu.querySelectorAll('[data-save]')) b.addEventListener('click', () => save(b.dataset.save));
    for (const c of menu.querySelectorAll('[data-pref]')) {
      c.addEventListener('change', () => {
        setPref(c.dataset.pref, c.checked);
        for (const b of menu.querySelectorAll('[data-save]')) {
          b.firstElementChild.textContent = formatLabel(FORMATS.find((fm) => fm.ext === b.dataset.save));
        }
      });
    }
  });
}

(() => {
  const copy = $('copy');
  copy.innerHTML = ICON.copy + `<span>${esc(t('copy.text'))}</span>`;
  copy.title = t('copy.text');
  copy.addEventListener('click', () => copyText());
  const saveAs = $('save-as');
  saveAs.innerHTML = `<span>${esc(t('save.as'))}</span>` + ICON.down;
  saveAs.addEventListener('click', (e) => saveMenu(saveAs, fromKeyboard(e)));
})();
