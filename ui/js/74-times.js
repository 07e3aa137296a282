// The strip's time button: times in seconds and hundredths, or frames as a timecode.

const RATES = [23.976, 24, 25, 29.97, 30, 50, 59.94, 60];

function timeMenu(anchor, keys) {
  const f = current();
  if (!f) return;
  const now = f.pos;
  const rate = rateOf(f);
  const own = ownRate(f);
  const item = (frames, on, label, small) =>
    `<button type="button" class="vs-mi" role="menuitemradio" aria-checked="${on}" data-frames="${frames}">` +
    `<span>${esc(label)}</span>${on ? ICON.check : ''}<small>${esc(small)}</small></button>`;
  let html = item(0, !prefs.frames, t('times.seconds'), stamp(now, f.duration || 0));
  html += item(1, !!prefs.frames, t('times.frames'), t(own ? 'times.frames_at_video' : 'times.frames_at',
    { time: timecode(now, rate), rate: rateLabel(rate) }));
  const chip = (value, on, text) => `<button type="button" class="vs-rate${on ? ' is-on' : ''}" data-rate="${value}"` +
    ` aria-pressed="${on}">${esc(text)}</button>`;
  html += `<div class="vs-rates" role="group" aria-label="${esc(t('times.rates'))}">`;
  if (f.fps > 0) html += chip('video', own, t('times.video_rate', { rate: rateLabel(f.fps) }));
  for (const r of RATES) html += chip(r, !own && Math.abs(r - rate) < 0.001, rateLabel(r));
  html += '</div>';
  openMenu(anchor, keys, html, 'wide', (menu) => {
    for (const b of menu.querySelectorAll('[data-frames]')) {
      b.addEventListener('click', () => chooseTimes(b.dataset.frames === '1'));
    }
    for (const b of menu.querySelectorAll('[data-rate]')) {
      b.addEventListener('click', () => {
        if (b.dataset.rate === 'video') {
          prefs.video_rate = true;
        } else {
          prefs.fps = Number(b.dataset.rate);
          // Picked over a video's own rate, it is the rate for every video.
          if (f.fps > 0) prefs.video_rate = false;
        }
        chooseTimes(true);
      });
    }
  });
}

function chooseTimes(frames) {
  setPref('frames', frames);
  closeMenu();
  retime();
}

// Draws the times anew in the format chosen, keeping playback, the reader's place and the
// search's current match.
function retime() {
  const f = current();
  if (!f || modeOf(f) !== 'review') return;
  $('dur').textContent = f.duration ? lengthOf(f) : '';
  const tr = $('transcript');
  const top = tr.scrollTop;
  transcriptView.draw(f, 'review');
  tr.scrollTop = top;
  showTime(f.pos);
  if (finding()) {
    refind();
    tr.scrollTop = top;
  }
}

$('time').addEventListener('click', (e) => timeMenu($('time'), fromKeyboard(e)));
