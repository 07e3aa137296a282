// The page's shared state, the icons, the caption buttons, the choice of the screen in sight and
// the render step that every part calls after changing state.

// Inline icons (Feather, MIT), drawn by the style sheet's vs-ico rules.
const ICON = (() => {
  const svg = (body, cls = 'vs-ico') => `<svg class="${cls}" viewBox="0 0 24 24" aria-hidden="true">${body}</svg>`;
  const speaker = '<polygon points="11 5 6 9 2 9 2 15 6 15 11 19 11 5"/>';
  return Object.freeze({
    music: svg('<path d="M9 18V5l12-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="18" cy="16" r="3"/>'),
    film: svg('<rect x="2" y="2" width="20" height="20" rx="2.18" ry="2.18"/><line x1="7" y1="2" x2="7" y2="22"/>' +
      '<line x1="17" y1="2" x2="17" y2="22"/><line x1="2" y1="12" x2="22" y2="12"/><line x1="2" y1="7" x2="7" y2="7"/>' +
      '<line x1="2" y1="17" x2="7" y2="17"/><line x1="17" y1="17" x2="22" y2="17"/><line x1="17" y1="7" x2="22" y2="7"/>'),
    file: svg('<path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z"/><polyline points="14 2 14 8 20 8"/>' +
      '<line x1="16" y1="13" x2="8" y2="13"/><line x1="16" y1="17" x2="8" y2="17"/>'),
    copy: svg('<rect x="9" y="9" width="13" height="13" rx="2" ry="2"/>' +
      '<path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1"/>'),
    check: svg('<polyline points="20 6 9 17 4 12"/>'),
    down: svg('<polyline points="6 9 12 15 18 9"/>'),
    up: svg('<polyline points="18 15 12 9 6 15"/>'),
    download: svg('<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><polyline points="7 10 12 15 17 10"/>' +
      '<line x1="12" y1="15" x2="12" y2="3"/>'),
    plus: svg('<line x1="12" y1="5" x2="12" y2="19"/><line x1="5" y1="12" x2="19" y2="12"/>'),
    alert: svg('<circle cx="12" cy="12" r="10"/><line x1="12" y1="8" x2="12" y2="12"/><line x1="12" y1="16" x2="12.01" y2="16"/>'),
    info: svg('<circle cx="12" cy="12" r="10"/><line x1="12" y1="16" x2="12" y2="12"/><line x1="12" y1="8" x2="12.01" y2="8"/>'),
    x: svg('<line x1="18" y1="6" x2="6" y2="18"/><line x1="6" y1="6" x2="18" y2="18"/>'),
    folder: svg('<path d="M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z"/>'),
    back: svg('<line x1="19" y1="12" x2="5" y2="12"/><polyline points="12 19 5 12 12 5"/>'),
    play: svg('<polygon points="6 3 20 12 6 21 6 3"/>', 'vs-ico vs-ico-20 vs-ico-fill'),
    pause: svg('<rect x="6" y="4" width="4" height="16"/><rect x="14" y="4" width="4" height="16"/>', 'vs-ico vs-ico-20 vs-ico-fill'),
    vol2: svg(speaker + '<path d="M19.07 4.93a10 10 0 0 1 0 14.14M15.54 8.46a5 5 0 0 1 0 7.07"/>'),
    vol1: svg(speaker + '<path d="M15.54 8.46a5 5 0 0 1 0 7.07"/>'),
    volX: svg(speaker + '<line x1="23" y1="9" x2="17" y2="15"/><line x1="17" y1="9" x2="23" y2="15"/>'),
    external: svg('<path d="M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6"/><polyline points="15 3 21 3 21 9"/>' +
      '<line x1="10" y1="14" x2="21" y2="3"/>', 'vs-ico vs-ico-12'),
  });
})();

const reducedMotion = window.matchMedia('(prefers-reduced-motion: reduce)');

// Spinners step a quarter turn four times a second, not by a CSS animation: the animation had the
// web view draw every frame while a file was read, most of a core with software GL, which a busy
// machine then took from the reading itself. No interval runs while none shows.
const spinning = { shown: new Set(), timer: 0, step: 0 };

function showSpinner(el, on) {
  el.hidden = !on;
  if (on) spinning.shown.add(el);
  else spinning.shown.delete(el);
  if (spinning.shown.size && !spinning.timer) {
    spinning.timer = setInterval(turnSpinners, 225);
  } else if (!spinning.shown.size && spinning.timer) {
    clearInterval(spinning.timer);
    spinning.timer = 0;
  }
}

function turnSpinners() {
  spinning.step = (spinning.step + 1) % 4;
  const sides = ['var(--sunk)', 'var(--sunk)', 'var(--sunk)'];
  sides.splice(reducedMotion.matches ? 0 : spinning.step, 0, 'var(--ink-muted)');
  for (const el of spinning.shown) el.style.borderColor = sides.join(' ');
}

// fn, run in the next frame however often it is asked for before then.
function onceAFrame(fn) {
  let asked = false;
  return () => {
    if (asked) return;
    asked = true;
    requestAnimationFrame(() => {
      asked = false;
      fn();
    });
  };
}

// The page's own work queued for later (after a frame, in a task of its own), counted: while any
// is, the page is not at rest, and queuedWork() says when it is done. A chain of a frame and a
// task holds no timer between them, and looked like a page at rest to a test's settle rule.
const pageWork = { queued: 0, done: [] };

function workEnded() {
  if (--pageWork.queued === 0) for (const resolve of pageWork.done.splice(0)) resolve();
}

// fn, counted as queued work until it has run.
function queued(fn) {
  pageWork.queued++;
  return (...args) => {
    try {
      fn(...args);
    } finally {
      workEnded();
    }
  };
}

// An async piece of the page's own work, counted as queued work until it ends: its slices follow
// one another as messages, and no timer shows the page busy between them.
async function counted(fn) {
  pageWork.queued++;
  try {
    return await fn();
  } finally {
    workEnded();
  }
}

// fn in the next task at once: timers chained one from another wait 4 ms each after the fifth.
const nextTask = (() => {
  const channel = new MessageChannel();
  const waiting = [];
  channel.port1.onmessage = () => waiting.shift()();
  return (fn) => {
    waiting.push(fn);
    channel.port2.postMessage(null);
  };
})();

// fn in a task of its own after the next frame: its styles and layout come in that frame first.
// The pieces so queued run one a task, each task queued as the one before ends: queued at once,
// those after a transcript's first frame ran back to back, 45-60 ms before input, a frame or
// another timer could come between them.
const framesAfter = { waiting: [], running: false };

function runAfterFrame() {
  const fn = framesAfter.waiting.shift();
  try {
    fn();
  } finally {
    if (framesAfter.waiting.length) setTimeout(runAfterFrame, 0);
    else framesAfter.running = false;
  }
}

function afterFrame(fn) {
  requestAnimationFrame(queued(() => {
    framesAfter.waiting.push(queued(fn));
    if (framesAfter.running) return;
    framesAfter.running = true;
    setTimeout(runAfterFrame, 0);
  }));
}

// null while nothing is queued, else a promise of the moment nothing is.
function queuedWork() {
  return pageWork.queued ? new Promise((resolve) => pageWork.done.push(resolve)) : null;
}

// The wordmark as a button, the way to About.
function WORDMARK() {
  const label = esc(t('about.open'));
  return `<button type="button" class="vs-wm" data-about aria-label="${label}" title="${label}">vesmer</button>`;
}

// ---- shared state ----------------------------------------------------------------------------

let st = null;       // the last status reply
let prefs = {};          // the user's preferences, sent whole with set_prefs
let dl = null;  // the model download the setup screen shows
let speakersNext = false;
let choice = '';
let recent = [];         // the recent list, newest first
let files = [];          // the media files open, in the order they are transcribed
let batch = false;
let batchSave = null;
let sel = null;      // the id of the file shown
let nextId = 1;
let running = false;
let runningModel = null;
let home = false;        // the start screen over open files
let about = false;

const SIDE = 300;
const SIDE_MIN = 240;
const SIDE_MAX = 480;
const WORK_MIN = 680;
const WIDE = SIDE_MIN + WORK_MIN;

function current() {
  return files.find((f) => f.id === sel) || null;
}

function waiting() {
  return files.filter((f) => f.step === 'waiting').length;
}

function busy(f) {
  return f.step === 'reading' || f.step === 'loading' || f.step === 'transcribing';
}

function live(f) {
  return f.step === 'waiting' || busy(f);
}

// ---- words of controls -----------------------------------------------------------------------

function kbd(k, shift) {
  return t('key.ctrl') + '+' + (shift ? t('key.shift') + '+' : '') + k;
}

// A label with its key in brackets: Back (Esc). Both may be catalog keys or texts.
function keyTip(label, key) {
  return t('tip.with_key', { label: t(label), key: t(key) });
}

function tip(label, k, shift) {
  return keyTip(label, kbd(k, shift));
}

// The words of buttons that show a file in the file manager: Explorer's name on Windows, the
// file manager's folder elsewhere.
function revealLabel() {
  return t(st && st.platform !== 'windows' ? 'reveal.folder' : 'reveal.explorer');
}

function extensions(list) {
  return st && Array.isArray(st[list]) ? st[list] : [];
}

function kindOf(p) {
  return extensions('video').includes(extOf(p)) ? 'video' : 'audio';
}

function isMedia(p) {
  return extensions('media').includes(extOf(p));
}

// Sets a preference and stores the whole set; a failure shows in a toast.
function setPref(k, v) {
  prefs[k] = v;
  return SHELL.invoke('set_prefs', { prefs }).catch(toastErr);
}

// A preference's check box; text and more are markup, escaped by the caller.
function checkHtml(pref, text, more) {
  return `<label class="vs-check"><input type="checkbox" data-pref="${esc(pref)}"${prefs[pref] ? ' checked' : ''}>` +
    `<span>${text}${more ? `<small>${more}</small>` : ''}</span></label>`;
}

// ---- the screen in sight ---------------------------------------------------------------------

function viewName() {
  if (!st) return '';
  if (!st.ready || dl) return 'setup';
  if (!files.length || home) return 'ready';
  if (batch && !current()) return 'batch';
  return 'work';
}

function shown() {
  return about ? 'about' : viewName();
}

function isWide() {
  return window.innerWidth >= WIDE;
}

function sideMode(v) {
  if (!isWide()) return '';
  if (v === 'work' || v === 'batch') return 'open';
  if (v === 'ready' && (recent.length || files.length)) return 'home';
  return '';
}

function sideMax() {
  return Math.max(SIDE_MIN, Math.min(SIDE_MAX, window.innerWidth - WORK_MIN));
}

function sideWidth(w = prefs.side || SIDE) {
  return Math.round(Math.min(sideMax(), Math.max(SIDE_MIN, w)));
}

function showSide(w) {
  const px = sideWidth(w);
  document.documentElement.style.setProperty('--side', px + 'px');
  const edge = $('side-edge');
  edge.setAttribute('aria-valuenow', String(px));
  edge.setAttribute('aria-valuemin', String(SIDE_MIN));
  edge.setAttribute('aria-valuemax', String(sideMax()));
  return px;
}

const SCREENS = ['setup', 'ready', 'batch', 'work'];

function render() {
  keepFiles();
  const v = viewName();
  const side = sideMode(v);
  const root = document.documentElement;
  if (side) {
    root.dataset.side = side;
    showSide();
  } else {
    delete root.dataset.side;
  }
  for (const id of SCREENS) $(id).hidden = !(id === v || (id === 'ready' && side === 'open'));
  if (v !== 'work') pausePlayback();
  if (v === 'setup') renderSetup();
  else if (v === 'ready') renderReady();
  else if (v === 'batch') renderBatch();
  else if (v === 'work') renderWork();
  if (side === 'open') renderReady();
}

// A download the setup screen shows. The setup's own download (no model ready yet, or one the
// screen already shows) takes the window; a download started elsewhere (a model update from
// Manage models, the speaker model from the Speakers button) runs behind the screen in sight.
function shownDownload(d) {
  if (!d) return null;
  if (!dl && st && st.ready) return null;
  return Object.assign({}, d, { speakers: !!(dl && dl.speakers) });
}

function takeStatus(reply) {
  st = reply;
  prefs = reply.prefs && typeof reply.prefs === 'object' ? reply.prefs : {};
  dl = shownDownload(reply.download);
}

// Asks the back end for its state and redraws; a failure rejects to the caller.
async function refresh() {
  takeStatus(await SHELL.invoke('status'));
  render();
  pump();
}

// ---- the window ------------------------------------------------------------------------------

// The caption buttons, drawn by the page where the window has no title bar of its own.
function setupCaption() {
  const chrome = window.__VS_CHROME;
  if (!chrome || !SHELL) return;
  const root = document.documentElement;
  root.dataset.chrome = String(chrome);
  if (chrome !== 'win') return;
  const w = SHELL.window;
  $('caption').hidden = false;
  $('cap-min').addEventListener('click', () => w.minimize().catch(() => {}));
  $('cap-max').addEventListener('click', () => w.toggleMaximize().catch(() => {}));
  $('cap-close').addEventListener('click', () => w.close().catch(() => {}));
  w.onFocus((focused) => {
    if (focused) delete root.dataset.inactive;
    else root.dataset.inactive = '';
  });
  const check = () => w.isMaximized().then((max) => {
    const b = $('cap-max');
    b.textContent = max ? '\ue923' : '\ue922';
    const label = t(max ? 'window.restore_down' : 'window.maximize');
    b.title = label;
    b.setAttribute('aria-label', label);
  }, () => {});
  w.onResize(check);
  check();
}

let wasWide = isWide();
window.addEventListener('resize', () => {
  const wide = isWide();
  if (wide !== wasWide) {
    wasWide = wide;
    if (st) render();
  } else if (document.documentElement.hasAttribute('data-side')) {
    showSide();
  }
});

setupCaption();
