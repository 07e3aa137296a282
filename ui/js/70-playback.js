// Playback of a finished transcript's audio, and the playhead shown in the strip and the text.

const SPEEDS = [0.75, 1, 1.25, 1.5, 1.75, 2];

// The player and what the page shows of it.
const player = {
  fileId: null,          // the file whose audio the player holds
  playing: false,
  token: 0,              // a pause or a newer play makes an older play's pending start void
  pendingStart: 0,       // the token of a play waiting for its seek, and the place it starts from
  startAt: 0,
  muted: false,          // for now only: not kept between runs
  looping: false,        // the frame loop runs
  atEnd: false,          // the player reached the end and has not played since
  revived: false,        // this play has been started again once after standing still
  timeChars: -1,         // characters in the strip's time, which sizes its button
  nowKey: '',            // what the Now button shows: its direction and time
  stallTimer: 0,         // the watch of a play that may stand still, where it stood and since when
  stallAt: -1,
  stallSince: 0,
  seekTo: -1,            // the place a seek at rest was asked for, watched until it lands
};


function speedNow() {
  return SPEEDS.includes(prefs.speed) ? prefs.speed : 1;
}

function volumeNow() {
  const v = prefs.volume;
  return typeof v === 'number' && v >= 0 && v <= 1 ? v : 1;
}

function speedText(s) {
  return String(s) + '\u00d7';
}

function heldFile() {
  return files.find((f) => f.id === player.fileId) || null;
}

// A speaker search over the recording holds the playhead.
function findingOn(f) {
  return !!f && !!f.finding;
}

// ---- speed and volume ------------------------------------------------------------------------

// 1 plays as 1.0001: the player then always runs through its time-stretcher, so that a change of
// speed never takes it out or puts it back, which leaves a gap in the sound on some media stacks.
function showSpeed() {
  const a = $('audio');
  const s = speedNow();
  const rate = s === 1 ? 1.0001 : s;
  if (a.defaultPlaybackRate !== rate) a.defaultPlaybackRate = rate;
  if (a.playbackRate !== rate) a.playbackRate = rate;
  const b = $('speed');
  b.textContent = speedText(s);
  b.classList.toggle('is-on', s !== 1);
  b.setAttribute('aria-label', t('speed.label', { s: String(s) }));
  if (menuFor === b) {
    for (const c of $('menu').querySelectorAll('[data-speed]')) {
      const on = Number(c.dataset.speed) === s;
      c.classList.toggle('is-on', on);
      c.setAttribute('aria-pressed', String(on));
    }
  }
}

function setSpeed(s) {
  if (s === speedNow()) return;
  prefs.speed = s;
  showSpeed();
  setPref('speed', s);
}

function stepSpeed(d) {
  const i = SPEEDS.indexOf(speedNow());
  setSpeed(SPEEDS[Math.max(0, Math.min(SPEEDS.length - 1, i + d))]);
}

function speedMenu(anchor, keys) {
  const s = speedNow();
  let html = `<div class="vs-rates" role="group" aria-label="${esc(t('speed.group'))}">`;
  for (const v of SPEEDS) {
    html += `<button type="button" class="vs-rate${v === s ? ' is-on' : ''}" data-speed="${v}"` +
      ` aria-pressed="${v === s}">${esc(speedText(v))}</button>`;
  }
  html += '</div><div class="vs-menu-sep" aria-hidden="true"></div>';
  html += `<button type="button" class="vs-mi" role="menuitem" data-step="-1"><span>${esc(t('speed.slower'))}</span>` +
    '<span class="vs-key">&lt;</span></button>';
  html += `<button type="button" class="vs-mi" role="menuitem" data-step="1"><span>${esc(t('speed.faster'))}</span>` +
    '<span class="vs-key">&gt;</span></button>';
  openMenu(anchor, keys, html, '', (menu) => {
    for (const c of menu.querySelectorAll('[data-speed]')) {
      c.addEventListener('click', () => {
        setSpeed(Number(c.dataset.speed));
        closeMenu();
      });
    }
    for (const c of menu.querySelectorAll('[data-step]')) {
      c.addEventListener('click', () => stepSpeed(Number(c.dataset.step)));
    }
  });
}

function showVolume() {
  const a = $('audio');
  const v = volumeNow();
  const level = player.muted ? 0 : v;
  if (a.volume !== v) a.volume = v;
  a.muted = player.muted;
  const r = $('vol');
  r.value = String(level);
  r.style.setProperty('--v', level * 100 + '%');
  const m = $('mute');
  m.innerHTML = level === 0 ? ICON.volX : level < 0.5 ? ICON.vol1 : ICON.vol2;
  m.classList.toggle('is-silent', level === 0);
  const label = t(level === 0 ? 'volume.unmute' : 'volume.mute');
  m.title = label;
  m.setAttribute('aria-label', label);
}

$('mute').addEventListener('click', () => {
  if (player.muted || volumeNow() === 0) {
    player.muted = false;
    if (volumeNow() === 0) {
      prefs.volume = 1;
      setPref('volume', 1);
    }
  } else {
    player.muted = true;
  }
  showVolume();
});

$('vol').addEventListener('input', () => {
  player.muted = false;
  prefs.volume = Math.min(1, Math.max(0, Number($('vol').value) || 0));
  showVolume();
});

$('vol').addEventListener('change', () => setPref('volume', prefs.volume));

$('speed').addEventListener('click', (e) => speedMenu($('speed'), fromKeyboard(e)));

// ---- the player ------------------------------------------------------------------------------

function loadAudio(f) {
  setPlayIcon();
  const a = $('audio');
  if (player.fileId === f.id && a.getAttribute('src')) return;
  player.fileId = f.id;
  player.token++;
  player.pendingStart = 0;
  player.atEnd = false;
  watchStall(false);
  if (f.audio) a.src = SHELL.audioUrl(f.audio);
  else emptyPlayer(a);
}

// The player lets go of its source. One that holds none is left as it is: its load() made the
// engine's player afresh for nothing, in the task that shows a stored transcript's work screen
// (16-89 ms at load 50-60).
function emptyPlayer(a) {
  if (!a.getAttribute('src') && (a.networkState === a.NETWORK_EMPTY || a.networkState === a.NETWORK_NO_SOURCE)) return;
  a.removeAttribute('src');
  a.load();
}

// What hangs on the audio of the file shown, brought in alone as its audio comes or is found
// unusable: the player's source, Play and its neighbours, and the waveform as the way to jump. A
// screen not built yet for the file takes it all in when built.
function showAudio(f) {
  const built = workScreen.mainKey && workScreen.fileId === f.id && workScreen.mode === 'review';
  if (viewName() !== 'work' || current() !== f || !built) return;
  loadAudio(f);
  const off = !playable(f);
  $('wavebtn').disabled = off || !!f.finding;
  $('wave').classList.toggle('is-off', off);
}

// The player lets go of a file that is closed.
function dropAudio(f) {
  if (!f || f.id !== player.fileId) return;
  pausePlayback();
  player.fileId = null;
  player.atEnd = false;
  emptyPlayer($('audio'));
}

function setPlayIcon() {
  const f = current();
  const b = $('play');
  const label = t(player.playing ? 'play.pause' : 'play.play');
  b.innerHTML = player.playing ? ICON.pause : ICON.play;
  b.setAttribute('aria-label', label);
  b.title = f && f.audioWhy ? f.audioWhy : keyTip(label, 'key.space');
  const off = !f || !playable(f);
  for (const id of ['play', 'speed', 'mute', 'vol']) $(id).disabled = off;
  nowBtn();
}

// The player's source for the finished file shown, when the screen's build has not set it yet.
function ownAudio(f) {
  if (f.id !== player.fileId && modeOf(f) === 'review' && viewName() === 'work' && current() === f) loadAudio(f);
}

function togglePlay() {
  const f = current();
  if (f && playable(f)) ownAudio(f);
  if (!f || modeOf(f) !== 'review' || !playable(f) || f.id !== player.fileId || findingOn(f)) return;
  const a = $('audio');
  if (!a.paused || player.pendingStart) {
    pausePlayback();
    return;
  }
  const len = f.duration || a.duration;
  player.revived = false;
  playFrom(Number.isFinite(len) && f.pos >= len - 0.05 ? 0 : f.pos);
}

// The seek always completes before the play is asked for: asking both at once could start the
// player at its old place, seeking while it played, or hang it.
function playFrom(pos) {
  const token = ++player.token;
  const a = $('audio');
  // At the end of the stream the engine finishes no seek until it is asked to play: the seek and
  // the play go together then, and the play completes the seek.
  if (player.atEnd) {
    if (Math.abs(a.currentTime - pos) > 0.01) a.currentTime = pos;
    startPlaying(token);
    return;
  }
  const there = Math.abs(a.currentTime - pos) <= 0.01;
  if (there && !a.seeking) {
    startPlaying(token);
    return;
  }
  player.pendingStart = token;
  player.startAt = pos;
  const seeked = () => {
    if (token !== player.token) {
      a.removeEventListener('seeked', seeked);
      return;
    }
    if (a.seeking) return;
    a.removeEventListener('seeked', seeked);
    startPlaying(token);
  };
  a.addEventListener('seeked', seeked);
  // A seek already on its way there is waited for, not asked again: a second seek to the same
  // place while the first runs can leave the player seeking for good.
  if (!there) a.currentTime = pos;
  watchStall(true);
}

function startPlaying(token) {
  if (player.pendingStart === token) player.pendingStart = 0;
  $('audio').play().catch((e) => {
    // A pause that came first is no refusal.
    if (e && e.name === 'AbortError') return;
    toast(t('play.cant'), { err: true, detail: e && e.message ? e.message : String(e) });
  });
}

function pausePlayback() {
  player.token++;
  player.pendingStart = 0;
  watchStall(false);
  const a = $('audio');
  if (a.paused) return;
  const f = heldFile();
  if (f) f.pos = a.currentTime;
  player.playing = false;
  a.pause();
  setPlayIcon();
}

// follow: as showTime's; "match" when the caller then takes the transcript to a match itself.
function seek(time, play, follow = true) {
  const f = current();
  if (!f || !playable(f) || findingOn(f)) return;
  ownAudio(f);
  onlyMoved();
  const len = f.duration > 0 ? f.duration : Infinity;
  f.pos = Math.min(len, Math.max(0, Number(time) || 0));
  showTime(f.pos, follow);
  const a = $('audio');
  if (play && a.paused) {
    player.revived = false;
    playFrom(f.pos);
  } else if (f.id === player.fileId) {
    a.currentTime = f.pos;
    // After the end of the stream a seek finishes only with a play (see playFrom): not watched.
    if (a.paused && !player.pendingStart && !player.atEnd) {
      player.token++;
      player.revived = false;
      watchStall(true, f.pos);
    }
  }
}

// ---- a play that stands still ----------------------------------------------------------------

// WebKit's GStreamer player can stay in its buffering state with the whole file at hand (seen on a
// loaded machine): not paused, yet the playhead never moves again, and neither a seek nor time
// mends it. Under load it can also leave a seek unfinished for good, or never read a new source,
// and the play waiting for it never starts, or the paused player stays seeking. A play whose
// playhead stands still for STALL_MS over audio the player holds, or whose start or seek at rest
// waits that long, gets a fresh player at the same place; a second stall is told, not hidden.
const STALL_MS = 3000;

// seekTo: the place of a seek at rest to watch until it lands.
function watchStall(on, seekTo = -1) {
  clearInterval(player.stallTimer);
  player.stallTimer = on ? setInterval(checkStall, 500) : 0;
  player.stallAt = -1;
  player.seekTo = on ? seekTo : -1;
}

function holds(a, time) {
  const b = a.buffered;
  const need = Math.min(time + 1, Number.isFinite(a.duration) ? a.duration : time + 1);
  for (let i = 0; i < b.length; i++) if (b.start(i) <= time && b.end(i) >= need) return true;
  return false;
}

function checkStall() {
  const a = $('audio');
  const waiting = player.pendingStart !== 0;
  const sought = !waiting && player.seekTo >= 0 && a.paused;
  if (sought) {
    // A player still reading its source has lost no seek: a play asked meanwhile watches that.
    if (a.readyState < a.HAVE_METADATA) {
      player.stallAt = -1;
      return;
    }
    if (!a.seeking && Math.abs(a.currentTime - Math.min(player.seekTo, a.duration)) < 0.05) {
      watchStall(false);
      return;
    }
  }
  if (!waiting && !sought && (a.paused || a.ended || a.seeking || !player.playing)) return;
  const now = performance.now();
  if (a.currentTime !== player.stallAt) {
    player.stallAt = a.currentTime;
    player.stallSince = now;
    return;
  }
  if (now - player.stallSince < STALL_MS || (!waiting && !sought && !holds(a, player.stallAt))) return;
  const f = heldFile();
  if (!f || !f.audio) return;
  // A waiting play's place is the one it asked for; a fresh player not yet read reports 0.
  const pos = waiting ? player.startAt : sought ? player.seekTo : player.stallAt;
  if (player.revived) {
    pausePlayback();
    f.pos = pos;
    toast(t('play.cant'), { err: true, detail: 'The player stopped at ' + hms(pos, f.duration || 0) });
    return;
  }
  player.revived = true;
  f.pos = pos;
  const token = ++player.token;
  if (!sought) {
    player.pendingStart = token;
    player.startAt = pos;
    player.playing = false;
    setPlayIcon();
  }
  a.addEventListener('loadedmetadata', () => {
    if (token !== player.token) return;
    if (sought) {
      if (Math.abs(a.currentTime - pos) > 0.01) a.currentTime = pos;
      return;
    }
    player.pendingStart = 0;
    playFrom(pos);
  }, { once: true });
  a.src = SHELL.audioUrl(f.audio);
  watchStall(true, sought ? pos : -1);
}

// One step of the playhead while playing: the player's time is the file's place.
function frame() {
  const f = current();
  if (!f || f.id !== player.fileId) return;
  f.pos = $('audio').currentTime;
  showTime(f.pos, 'smooth');
}

function loop() {
  if (!player.playing) {
    player.looping = false;
    return;
  }
  frame();
  requestAnimationFrame(loop);
}

(() => {
  const a = $('audio');
  a.addEventListener('play', () => {
    player.playing = true;
    watchStall(true);
    setPlayIcon();
    if (!player.looping) {
      player.looping = true;
      requestAnimationFrame(loop);
    }
  });
  a.addEventListener('playing', () => {
    player.atEnd = false;
  });
  // A seek at rest asked before the pause came keeps its watch.
  a.addEventListener('pause', () => {
    if (!player.pendingStart && player.seekTo < 0) watchStall(false);
    player.playing = false;
    setPlayIcon();
  });
  // A fresh player for a play that waits, or a seek at rest, keeps the watch: it may never read its
  // source either.
  a.addEventListener('emptied', () => {
    if (!player.pendingStart && player.seekTo < 0) watchStall(false);
  });
  a.addEventListener('ended', () => {
    watchStall(false);
    player.atEnd = true;
    player.playing = false;
    setPlayIcon();
    const f = heldFile();
    if (!f) return;
    f.pos = f.duration || a.duration || f.pos;
    if (f === current()) showTime(f.pos);
  });
  // A window out of sight gets no animation frames: the player's own updates keep the place.
  a.addEventListener('timeupdate', () => {
    if (player.playing) frame();
  });
  a.addEventListener('error', () => {
    const f = heldFile();
    if (!f || !f.audio || !a.getAttribute('src')) return;
    player.pendingStart = 0;
    const gst = st && st.platform === 'linux' && a.error && a.error.code === 4;
    f.audioWhy = t(gst ? 'play.no_gstreamer' : 'play.cant');
    showAudio(f);
  });
})();

$('play').addEventListener('click', () => togglePlay());

// ---- following the playhead ------------------------------------------------------------------

// In a list ordered by start, the last element starting at or before t; -1 for none.
function at(list, time) {
  let lo = 0;
  let hi = list.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].start <= time) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// Shows the playhead at `time`; follow: false for a redraw, true for a jump, "smooth" while playing,
// "match" for a jump whose caller brings a match into view (one scroll instead of two).
function showTime(time, follow = false) {
  const f = current();
  if (!f) return;
  let i = -1;
  let k = -1;
  if (time > 0 || player.playing) {
    i = at(f.segments, time);
    const s = i >= 0 ? f.segments[i] : null;
    if (s && Array.isArray(s.words)) k = at(s.words, time);
  }
  const was = transcriptView.playhead().row;
  // Where the playhead's row stands is read first, while the last frame's layout holds: read after
  // the time and the marks below are written, it laid the page out again on every step of a play
  // (the meeting case at 8x: 27-37 ms at the 95th percentile, 2-10 ms so, load 65-75). Only a
  // play reads it.
  const away = (player.playing || follow === 'smooth') && was && was.isConnected ? awayOf(was) : null;
  const text = tc(time, f);
  const tb = $('time');
  // The button takes the width of its characters (its font's figures are all as wide), so that
  // a new time lays out and paints the button alone, not the strip around it, on every frame.
  if (text.length !== player.timeChars) {
    player.timeChars = text.length;
    tb.style.setProperty('--chars', String(player.timeChars));
  }
  tb.textContent = text;
  const wave = $('wave');
  const drawn = waves.get(wave);
  if (drawn && drawn.n && f.duration && !findingOn(f)) setHead(wave, time / f.duration);

  // While playing, only a reader still with the playhead is taken along.
  const along = follow === 'smooth' && (!was || !was.isConnected || away === '');
  const row = transcriptView.playAt(i, k).row;
  let moved = false;
  if (row && row !== was && follow && follow !== 'match' && (follow !== 'smooth' || along)) {
    transcriptView.centre(row, follow === 'smooth');
    moved = true;
  }
  if (follow) followHit(time, follow !== 'smooth');
  // The same row, and the view not moved since: its place as read.
  nowBtn(row === was && !moved ? away : null);
}

// Where a row stands against the transcript's box: "up" when its bottom is at or above the box's
// top, "down" when its top is at or below its bottom, '' in sight, "hidden" when Only matches
// hides it. A read.
function awayOf(row) {
  // The row drawn as Only matches has it, before its place is read.
  transcriptView.row(Number(row.dataset.i));
  if (row.hidden) return 'hidden';
  const r = row.getBoundingClientRect();
  const box = $('transcript').getBoundingClientRect();
  return r.bottom <= box.top ? 'up' : r.top >= box.bottom ? 'down' : '';
}

// away: where the playhead's row stands, when the caller has just read it; else it is read.
function nowBtn(away = null) {
  const b = $('nowbtn');
  const f = current();
  const row = transcriptView.playhead().row;
  let dir = '';
  if (player.playing && f && f.id === player.fileId && row && row.isConnected) dir = away === null ? awayOf(row) : away;
  if (dir !== 'up' && dir !== 'down') {
    b.hidden = true;
    return;
  }
  const time = hms(f.pos, f.duration || 0);
  const key = dir + ' ' + time;
  if (key !== player.nowKey) {
    player.nowKey = key;
    const label = t('play.back', { time });
    b.innerHTML = ICON[dir] + `<span>${esc(time)}</span>`;
    b.title = label;
    b.setAttribute('aria-label', label);
  }
  b.classList.toggle('is-lifted', !$('toast').hidden);
  b.hidden = false;
}

$('nowbtn').addEventListener('click', () => {
  const row = transcriptView.playhead().row;
  if (!row || !row.isConnected) return;
  transcriptView.row(Number(row.dataset.i));
  transcriptView.centre(row, true);
});

(() => {
  const nowSoon = onceAFrame(() => nowBtn());
  $('transcript').addEventListener('scroll', nowSoon, { passive: true });
  new MutationObserver(() => $('nowbtn').classList.toggle('is-lifted', !$('toast').hidden))
    .observe($('toast'), { attributes: true, attributeFilter: ['hidden'] });
})();
