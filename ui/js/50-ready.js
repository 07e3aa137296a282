// The start screen and the recent list.

function renderReady() {
  const has = recent.length > 0;
  $('ready').classList.toggle('has-recent', has);
  $('recent').hidden = !has;
  $('ready-model').innerHTML = `<span>${esc(modelLabel())}</span>` + ICON.down;
}
