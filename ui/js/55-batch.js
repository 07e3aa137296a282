// The batch screen: the open files in the order they are transcribed, Stop, Add, and Save all,
// whose choice made while files are still to come is kept as the batch's save plan.

function renderBatch() {
  const list = $('queue');
  const focused = list.contains(document.activeElement) ? document.activeElement.closest('.vs-row') : null;
  const focusId = focused ? focused.dataset.id : null;
  $('batch-title').textContent = fileCount(files.length);
  list.innerHTML = files.map(rowHtml).join('');
  setWidths(list);
  if (focusId) {
    const row = list.querySelector(`.vs-row[data-id="${focusId}"]`);
    if (row) row.focus({ preventScroll: true });
  }
  batchHead();
}

function rowHtml(f) {
  const item = busy(f) ? '<li>' : '<li class="vs-qi">';
  let html = item + `<button type="button" class="vs-row" data-id="${f.id}" aria-keyshortcuts="Delete"` +
    ` title="${esc(f.path)}">${rowBody(f)}</button>`;
  if (!busy(f)) {
    html += `<button type="button" class="vs-x" tabindex="-1" data-x="${f.id}"` +
      ` aria-label="${esc(t('batch.remove', { name: f.name }))}" title="${esc(t('batch.remove_tip'))}">${ICON.x}</button>`;
  }
  return html + '</li>';
}

function updateRow(f) {
  const row = $('queue').querySelector(`.vs-row[data-id="${f.id}"]`);
  if (!row) {
    renderBatch();
    return;
  }
  const hadKey = document.activeElement === row;
  const box = document.createElement('ul');
  box.innerHTML = rowHtml(f);
  const fresh = box.firstElementChild;
  setWidths(fresh);
  row.parentElement.replaceWith(fresh);
  if (hadKey) fresh.querySelector('.vs-row').focus({ preventScroll: true });
  batchHead();
}

// The folder's own name, for a path that may end with its separator.
function folderName(dir) {
  return baseName(String(dir || '').replace(/[\\/]+$/, '')) || String(dir || '');
}

function batchHead() {
  const going = files.some(live);
  let tally = t('batch.done_of', { done: files.filter((f) => f.step === 'done').length, n: files.length });
  if (going && batchSave) {
    tally += DOT + (batchSave.kind === 'folder'
      ? t('batch.saving_folder', { folder: folderName(batchSave.dir) })
      : t('batch.saving_beside', { ext: batchSave.kind }));
  }
  $('tally').textContent = tally;
  $('batch-pace').textContent = batchPace() || '\u00a0';
  $('batch-stop').hidden = !going;
  showSpinner($('batch-spin'), going && !files.some((f) => f.step === 'transcribing' && f.done > 0));
  $('save-all').disabled = !(going || files.some((f) => f.step === 'done' && f.segments.length));
}

// The pace over the whole batch: the file under way counts with what it has done so far.
function batchPace() {
  let audio = 0;
  let work = 0;
  for (const f of files) {
    if ((f.step === 'transcribing' || f.step === 'done') && f.transcribed > 0) {
      audio += f.done * (f.duration || 0);
      work += f.transcribed;
    }
  }
  return work > 0 ? realTime(audio, work) : '';
}

// ---- the list --------------------------------------------------------------------------------

$('queue').addEventListener('click', (e) => {
  const el = e.target instanceof Element ? e.target : null;
  if (!el) return;
  const x = el.closest('[data-x]');
  if (x) {
    const f = fileById(Number(x.dataset.x));
    if (f) removeFile(f);
    return;
  }
  const row = el.closest('.vs-row');
  const f = row ? fileById(Number(row.dataset.id)) : null;
  if (!f) return;
  closeMenu();
  sel = f.id;
  render();
});

$('queue').addEventListener('keydown', (e) => {
  const row = e.target instanceof Element ? e.target.closest('.vs-row') : null;
  if (!row) return;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    const rows = [...$('queue').querySelectorAll('.vs-row')];
    const next = rows[rows.indexOf(row) + (e.key === 'ArrowDown' ? 1 : -1)];
    if (next) next.focus();
  } else if (e.key === 'Delete' || e.key === 'Backspace') {
    e.preventDefault();
    const f = fileById(Number(row.dataset.id));
    if (f) removeFile(f);
  }
});

// ---- the header ------------------------------------------------------------------------------

// Stop: what waits leaves the list, what runs stops where it is, what is done stays.
function stopBatch() {
  for (const f of files.filter((x) => x.step === 'waiting')) dropFile(f);
  const under = files.find(busy);
  if (under) stopJob(under);
  if (!files.length) closeFiles();
  rebuildWork();
  render();
}

$('batch-stop').addEventListener('click', () => stopBatch());
$('batch-back').addEventListener('click', () => goHome());
$('add').addEventListener('click', () => chooseFiles());

function saveAllItem(kind, main, small) {
  return `<button type="button" class="vs-mi" role="menuitem" data-kind="${kind}"><span>${esc(main)}</span>` +
    `<span class="vs-sub">${esc(small)}</span></button>`;
}

function saveAllMenuHtml() {
  const now = files.filter((f) => f.step === 'done' && f.segments.length).length;
  const later = files.filter(live).length;
  const count = (ext) => (later ? t('save_all.count_later', { n: now, ext, later }) : t('save_all.count', { n: now, ext }));
  return saveAllItem('txt', t('save_all.txt'), count('txt')) +
    saveAllItem('srt', t('save_all.srt'), count('srt')) +
    saveAllItem('folder', t('save_all.folder'), FORMATS.map((fm) => '.' + fm.ext).join(' '));
}

$('save-all').addEventListener('click', (e) => {
  const button = $('save-all');
  openMenu(button, fromKeyboard(e), saveAllMenuHtml(), 'right', (menu) => {
    for (const item of menu.querySelectorAll('[data-kind]')) {
      item.addEventListener('click', () => saveAll(item.dataset.kind));
    }
  });
});

async function saveAll(kind) {
  closeMenu();
  let dir = null;
  if (kind === 'folder') {
    try {
      dir = await SHELL.invoke('pick_folder');
    } catch (e) {
      toastErr(e);
      return;
    }
    if (typeof dir !== 'string' || !dir) return;
  }
  batchSave = files.some(live) ? { kind, dir } : null;
  batchHead();
  const now = files.filter((f) => f.step === 'done' && f.segments.length);
  if (now.length) await saveTo(now, kind, dir);
}

// Saves the files in the plan's formats: beside each original, or into one folder.
async function saveTo(list, kind, dir) {
  const formats = kind === 'folder' ? FORMATS.map((fm) => fm.ext) : [kind];
  try {
    const texts = [];
    for (const f of list) {
      for (const ext of formats) texts.push(textOf(f, ext).then((text) => ({ original: f.path, ext, text })));
    }
    const exports = await Promise.all(texts);
    const written = await SHELL.invoke('save_many', { dir: dir || null, files: exports });
    if (Array.isArray(written) && written.length) {
      const text = written.length === 1 ? t('save.saved', { name: baseName(written[0]) })
        : t('save.saved_files', { n: written.length });
      toast(text, { reveal: written[0] });
    }
  } catch (e) {
    toastErr(e);
  }
}
