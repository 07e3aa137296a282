// Input from outside the screens' own controls: the page-wide keys (the browser's own blocked),
// the mouse's back button, the right-click, and the overlay of files dragged over the window.

// Fields that take typing: the search field and the volume slider count, check boxes do not.
function typingField(el) {
  if (!(el instanceof Element)) return false;
  if (el.isContentEditable || el.localName === 'textarea') return true;
  return el.localName === 'input' && !['checkbox', 'radio', 'button'].includes(el.type);
}

// The letter of a key, by the character typed, or by its place where the layout types none.
function letterOf(e) {
  const k = String(e.key || '');
  if (/^[a-z]$/i.test(k)) return k.toLowerCase();
  return /^Key[A-Z]$/.test(e.code || '') ? e.code.slice(3).toLowerCase() : '';
}

// Closes the first of the question, the menu, Manage models, an About sheet and About that is
// open: true when one was.
function closeOneLayer() {
  return closeAsk(false) || closeMenu() || closeManage() || closeSheet() || closeAbout();
}

// The file shown when it is a finished transcript that can play.
function playableShown() {
  const f = current();
  if (!f || (f.step !== 'done' && f.step !== 'stopped')) return null;
  return playable(f) ? f : null;
}

function onKey(e) {
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key;
  const letter = letterOf(e);
  // The browser's reload, find again, developer tools, print, source and history keys.
  if (['F5', 'F3', 'F12', 'BrowserBack', 'BrowserForward'].includes(key) ||
      (ctrl && !e.altKey && !e.shiftKey && ['r', 'p', 'u', 'g'].includes(letter)) ||
      (ctrl && e.shiftKey && ['r', 'i', 'j', 'c'].includes(letter))) {
    e.preventDefault();
    return;
  }
  if (e.altKey && !e.ctrlKey && (key === 'ArrowLeft' || key === 'ArrowRight')) {
    if (st && !typingField(e.target)) e.preventDefault();
    return;
  }
  if (e.altKey && !e.ctrlKey && (e.code === 'Space' || e.keyCode === 32) && window.__VS_CHROME === 'win') {
    e.preventDefault();
    SHELL.invoke('window_menu', { atCursor: false }).catch(() => {});
    return;
  }
  if (!st) return;
  if (key === 'Escape') {
    e.preventDefault();
    if (closeOneLayer()) return;
    if (shown() === 'work' && finding()) {
      clearFind();
      return;
    }
    back();
    return;
  }
  if (e.ctrlKey && !e.altKey && !e.metaKey && ['o', 's', 'f'].includes(letter) && !(letter !== 's' && e.shiftKey)) {
    e.preventDefault();
    if (letter === 'o') {
      chooseFiles();
    } else if (letter === 'f') {
      openFind();
    } else {
      const ext = e.shiftKey ? 'srt' : 'txt';
      if (shown() === 'batch') {
        if (!$('save-all').disabled) saveAll(ext);
      } else if (shown() === 'work') {
        save(ext);
      }
    }
    return;
  }
  if ((key === '<' || key === '>') && !e.metaKey && !(e.ctrlKey && !e.altKey)) {
    if (typingField(e.target) || shown() !== 'work') return;
    if (playableShown()) {
      e.preventDefault();
      stepSpeed(key === '>' ? 1 : -1);
    }
    return;
  }
  if (key === ' ' && !ctrl && !e.altKey && !menuFor && !typingField(e.target) && shown() === 'work') {
    if (playableShown()) {
      e.preventDefault();
      if (!e.repeat) togglePlay();
    }
  }
}

document.addEventListener('keydown', onKey);

// The mouse's back button: the same steps as Esc, but it never clears a search.
document.addEventListener('mouseup', (e) => {
  if (e.button !== 3 || !st) return;
  e.preventDefault();
  if (!closeOneLayer()) back();
});

// The right-click: the web view's own menu (cut, copy, paste) only where there is text to
// edit or a selection; on a title-bar region, the window's menu.
document.addEventListener('contextmenu', (e) => {
  const el = e.target instanceof Element ? e.target : null;
  const selected = String(window.getSelection() || '') !== '';
  if (el && (el.closest('input, textarea') || selected)) return;
  e.preventDefault();
  if (window.__VS_CHROME !== 'win' || !el) return;
  const region = el.closest('[data-vs-drag-region]');
  if (region && !el.closest('button, a, label')) {
    SHELL.invoke('window_menu', { atCursor: true }).catch(() => {});
  }
});

// ---- the drop overlay --------------------------------------------------------------------------

const DROP_NAMES = 6;

function showDrop(paths) {
  const media = paths.filter(isMedia);
  $('drop-line').textContent = media.length ? t('drop.files', { n: media.length }) : t('decode.not_media');
  const names = (media.length ? media : paths).map(baseName);
  let html = names.slice(0, DROP_NAMES).map((n) => `<li dir="auto" title="${esc(n)}">${esc(n)}</li>`).join('');
  if (names.length > DROP_NAMES) html += `<li>${esc(t('drop.more', { n: names.length - DROP_NAMES }))}</li>`;
  $('drop-names').innerHTML = html;
  $('drop').hidden = false;
  drawDecor($('drop-wave'));
}

function onDrag(d) {
  if (!st || !d || typeof d !== 'object') return;
  const paths = (Array.isArray(d.paths) ? d.paths : []).filter((p) => typeof p === 'string' && p);
  if (d.type === 'enter') {
    showDrop(paths);
  } else if (d.type === 'leave') {
    $('drop').hidden = true;
  } else if (d.type === 'drop') {
    $('drop').hidden = true;
    addPaths(paths);
  }
}

if (SHELL && SHELL.onDragDrop) SHELL.onDragDrop(onDrag);
