// The start of the page, and the files handed to the program at start or by a later launch.

// Icons and tooltips of the controls whose markup has no words of its own.
function decorate() {
  const back = keyTip('nav.back', 'key.esc');
  for (const id of ['back', 'batch-back', 'about-back']) {
    $(id).innerHTML = ICON.back;
    $(id).title = back;
  }
  $('add').innerHTML = ICON.plus + `<span>${esc(t('batch.add'))}</span>`;
  $('add').title = tip('batch.add', 'O');
  $('save-all').innerHTML = ICON.download + `<span>${esc(t('batch.save_all'))}</span>` + ICON.down;
  $('time').title = t('times.tip');
  $('speed').title = t('speed.tip');
  showSpeed();
  showVolume();
  const close = keyTip('sheet.close', 'key.esc');
  for (const id of ['credits-close', 'notices-close', 'privacy-close', 'manage-close']) {
    $(id).innerHTML = ICON.x;
    $(id).title = close;
  }
  $('msg-sum').innerHTML = ICON.down + `<span>${esc(t('work.details'))}</span>`;
  $('find-box').title = tip('find.tip', 'F');
  $('find-prev').innerHTML = ICON.up;
  $('find-prev').title = keyTip('find.previous_tip', t('key.shift') + '+' + t('key.enter'));
  $('find-next').innerHTML = ICON.down;
  $('find-next').title = keyTip('find.next_tip', 'key.enter');
  $('find-clear').innerHTML = ICON.x;
  $('find-clear').title = keyTip('find.clear', 'key.esc');
  decorateAboutLinks();
}

// Handed-over paths: the last model file among them is put in use first, then the others are
// queued as if dropped.
async function openPaths(paths) {
  const list = paths.filter((p) => typeof p === 'string' && p);
  const models = list.filter((p) => extOf(p) === 'vsf');
  const media = list.filter((p) => extOf(p) !== 'vsf');
  if (models.length) await openModel(models[models.length - 1]);
  if (media.length) addPaths(media);
}

// A handed-over model file: checked and put in use by the back end; the model in use stays
// when it cannot be loaded.
async function openModel(path) {
  try {
    const name = await SHELL.invoke('open_model', { path });
    if (dl) await SHELL.invoke('cancel_download');
    await refresh();
    closeAbout();
    goHome();
    toast(t('models.using_file', { name: name === undefined || name === null ? baseName(path) : name }));
  } catch (e) {
    toastErr(e);
  }
}

// The page could not start: one line says why, and nothing else is left to press.
function couldNotStart(failure) {
  const why = failure && typeof failure === 'object' && typeof failure.key === 'string'
    ? words(failure) : failure instanceof Error ? failure.message : detailOf(failure);
  const line = document.createElement('p');
  line.className = 'vs-could-not';
  line.textContent = t('app.could_not_start', { why });
  document.body.replaceChildren(line);
}

// The web view readies its media engine the first time it is asked about media: a task of a
// few hundred milliseconds on a busy machine, which fell in the task that showed a run's end as
// the player took its source. Asked once the first screen is shown, while nothing waits on it.
function readyMedia() {
  document.createElement('audio').canPlayType('audio/wav');
}

async function start() {
  // What the page had open before its web process ended, read before the first render keeps
  // what this page has.
  const kept = keptFiles();
  // Handed-over files are opened one launch after another, and after the page's own files: a
  // page loaded again is sent those handed over meanwhile before it has opened what it kept.
  let opened;
  let handed = new Promise((resolve) => { opened = resolve; });
  try {
    if (!SHELL) throw new Error('the shell interface is missing');
    SHELL.listen('open', (paths) => {
      if (Array.isArray(paths)) handed = handed.then(() => st && openPaths(paths)).catch(toastErr);
    });
    const reply = await SHELL.invoke('status');
    if (!reply || typeof reply !== 'object') throw new Error('the status reply is empty');
    takeStatus(reply);
    decorate();
    try {
      const list = await SHELL.invoke('recent_list');
      recent = Array.isArray(list) ? list : [];
    } catch (e) {
      recent = [];
    }
    render();
    afterFrame(readyMedia);
    const paths = await SHELL.invoke('initial_files');
    // The launch's files were opened by the first page; the files it kept stand for them.
    if (kept) await reopenKept(kept);
    else if (Array.isArray(paths) && paths.length) await openPaths(paths);
  } catch (e) {
    couldNotStart(e);
  } finally {
    opened();
  }
}

start();
