// The probe page: what the window test looks at.
'use strict';
window.firstLine = typeof window.__VS__;
window.opened = [];
window.__VS__.listen('open', (paths) => {
  window.opened.push(paths);
  document.getElementById('opened').textContent = JSON.stringify(window.opened);
});
document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('strings').textContent = window.VS_STRINGS['probe.hello'];
  const player = document.getElementById('player');
  document.getElementById('play').addEventListener('click', () => {
    window.playing = player.play().then(() => 'playing', (e) => e.name + ': ' + e.message);
  });
});
