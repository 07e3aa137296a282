// The desktop shell's demo page: shown until the real page is built.
'use strict';
const keys = Object.keys(window.VS_STRINGS || {}).length;
document.getElementById('strings').textContent = `The shell is ready: ${keys} catalog texts.`;
window.__VS__.listen('open', (paths) => {
  document.getElementById('opened').textContent = paths.join('\n');
});
