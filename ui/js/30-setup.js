// The setup screen: what the window shows while no model is ready or a model download runs.
// For now it greets and names the step; the model cards and the download come with their own
// part of the page.

function renderSetup() {
  const body = $('setup-body');
  if (body.dataset.built) return;
  body.dataset.built = '1';
  body.innerHTML = WORDMARK() + `<div class="vs-intro"><h1 class="vs-lead">${esc(t('setup.title'))}</h1></div>`;
}
