// Times, timecodes, numbers, sizes and file names as the page shows them. Pure functions of
// their arguments and of the time preferences (prefs.frames, prefs.fps, prefs.video_rate).

// The separator between two things on one line; a line that breaks there ends with the dot.
const DOT = '\u00a0\u00b7 ';
// The NTSC rates, counted exactly as n * 1000 / 1001.
const NTSC = [24, 30, 48, 60, 120];

const numberFormats = new Map();

// A number in the page language's notation with exactly `digits` fraction digits.
function num(x, digits = 0) {
  let f = numberFormats.get(digits);
  if (!f) {
    f = new Intl.NumberFormat(LANG, { minimumFractionDigits: digits, maximumFractionDigits: digits });
    numberFormats.set(digits, f);
  }
  return f.format(x);
}

function two(n) {
  return String(n).padStart(2, '0');
}

// Whole seconds of a time: never negative, and 0 for what is no number.
function wholeSeconds(s) {
  return Number.isFinite(s) ? Math.max(0, Math.floor(s)) : 0;
}

// A clock time whose hours follow the longest time shown beside it (len): none under an hour,
// unpadded under ten hours, two digits from ten hours on. Without a length, two-digit hours.
function hms(s, len = 36000) {
  s = wholeSeconds(s);
  const h = Math.floor(s / 3600);
  const mm = two(Math.floor(s / 60) % 60);
  const ss = two(s % 60);
  const top = Math.max(Number.isFinite(len) ? len : 0, s);
  if (top >= 36000) return `${two(h)}:${mm}:${ss}`;
  if (top >= 3600) return `${h}:${mm}:${ss}`;
  return `${mm}:${ss}`;
}

function lengthHms(d) {
  return hms(d, d);
}

// A time with hundredths, rounded (not cut): 65.456 s is 01:05.46.
function stamp(s, len) {
  const cs = Number.isFinite(s) ? Math.max(0, Math.round(s * 100)) : 0;
  return `${hms(Math.floor(cs / 100), len)}.${two(cs % 100)}`;
}

// How long something took: 1:05, 1:02:05, 0:00.
function clock(s) {
  s = Number.isFinite(s) ? Math.max(0, Math.round(s)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  return h ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

function realTime(audio, work) {
  return t('time.real_time', { x: num(audio / work, 1) });
}

// The time left in words: tens of seconds in steps of 5 (never under 5), then whole minutes.
function timeLeft(s) {
  if (typeof s !== 'number' || !Number.isFinite(s) || s < 0) return '';
  if (s < 50) return t('time.left_seconds', { s: Math.max(5, Math.round(s / 5) * 5) });
  return t('time.left_minutes', { m: Math.round(s / 60) });
}

// A moment (Unix seconds) as a day: today, yesterday, or a short date in the system's locale.
function when(moment, now = Date.now()) {
  const d = new Date(moment * 1000);
  const n = new Date(now);
  if (!Number.isFinite(d.getTime()) || !Number.isFinite(n.getTime())) return '';
  const midnight = (x) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((midnight(n) - midnight(d)) / 86400000);
  if (days === 0) return t('date.today');
  if (days === 1) return t('date.yesterday');
  const opts = { month: 'short', day: 'numeric' };
  if (d.getFullYear() !== n.getFullYear()) opts.year = 'numeric';
  return d.toLocaleDateString(undefined, opts);
}

function exactRate(r) {
  for (const n of NTSC) {
    const e = (n * 1000) / 1001;
    if (Math.abs(r - e) <= 0.01) return e;
  }
  const whole = Math.round(r);
  return Math.abs(r - whole) <= 0.01 ? whole : r;
}

// SMPTE timecode of the frame that time t falls in; drop-frame at 29.97 and 59.94, so that the
// clock keeps to real time there. Other NTSC rates are counted exactly and labelled at the
// nominal rate. A rate that is no positive number counts as 24.
function timecode(time, rate) {
  let r = exactRate(rate);
  if (!(Number.isFinite(r) && r > 0)) r = 24;
  const nominal = Math.max(1, Math.round(r));
  const drop = Math.abs(r - 30000 / 1001) < 1e-9 || Math.abs(r - 60000 / 1001) < 1e-9;
  let frames = Math.floor((Number.isFinite(time) ? Math.max(0, time) : 0) * r + 0.000001);
  if (drop) {
    const d = nominal === 60 ? 4 : 2;
    const minute = nominal * 60 - d;
    const tenMinutes = minute * 10 + d;
    const rem = frames % tenMinutes;
    frames += 9 * d * Math.floor(frames / tenMinutes);
    if (rem >= d) frames += d * Math.floor((rem - d) / minute);
  }
  const s = Math.floor(frames / nominal);
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}${drop ? ';' : ':'}${two(frames % nominal)}`;
}

function rateLabel(r) {
  return String(Math.round(exactRate(r) * 1000) / 1000);
}

// A video counts in its own frames unless the user chose one rate for every file.
function ownRate(f) {
  return !!f && f.fps > 0 && prefs.video_rate !== false;
}

function rateOf(f) {
  if (ownRate(f)) return f.fps;
  return prefs.fps > 0 ? prefs.fps : 24;
}

// A time as the strip and the transcript show it: every time of a file has as many characters.
function tc(time, f = current()) {
  if (prefs.frames) return timecode(time, rateOf(f));
  return stamp(time, f && f.duration ? f.duration : 0);
}

function timeChars(f) {
  return tc((f && f.duration) || 0, f).length;
}

function lengthOf(f) {
  return prefs.frames ? timecode(f.duration, rateOf(f)) : lengthHms(f.duration);
}

// The pace of a transcription over the last 10 s or more of work: audio seconds per second.
function paceNow(f) {
  const spent = f.transcribed;
  const audio = f.done * f.duration;
  let l = Array.isArray(f.lately) ? f.lately : [];
  if (l.length && spent < l[l.length - 1][0]) l = [];
  if (!l.length) l.push([0, 0]);
  l.push([spent, audio]);
  while (l.length > 2 && spent - l[1][0] >= 10) l.shift();
  f.lately = l;
  const [s0, a0] = l[0];
  f.pace = spent > s0 ? (audio - a0) / (spent - s0) : 0;
}

function baseName(p) {
  return String(p).split(/[\\/]/).pop();
}

function stemOf(p) {
  return baseName(p).replace(/\.[^.]+$/, '');
}

function extOf(p) {
  const b = baseName(p);
  const dot = b.lastIndexOf('.');
  return dot < 0 || dot === b.length - 1 ? '' : b.slice(dot + 1).toLowerCase();
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };

// A value as text safe to put into markup and attribute values.
function esc(v) {
  return (v === undefined || v === null ? '' : String(v)).replace(/[&<>"]/g, (c) => ESCAPES[c]);
}

function mb(bytes) {
  return Math.round(bytes / 1e6);
}

// A whole percentage, rounded down: a job shows 99 % until it is whole. The tiny allowance keeps
// a fraction such as 0.29, which is 28.999… once multiplied, at its own percentage.
function percent(x) {
  if (!Number.isFinite(x)) return 0;
  return Math.floor(Math.min(1, Math.max(0, x)) * 100 + 1e-9);
}

function fileCount(n) {
  return t('count.files', { n });
}
