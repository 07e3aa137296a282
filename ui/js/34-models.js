// The model menu of the start screen's model button, and Manage models: what the models take on
// disk, their deletes, and a newer build of a model's files.

// Manage models.
const manageSheet = {
  from: null,            // gets the keyboard back when Manage models closes
  offer: null,           // the offer row's download: {name, step, got, total}, then its last event
};

function modelLabel() {
  if (!st) return '';
  if (st.model_file) return baseName(st.model_file);
  const m = st.model ? entryOf(st.model) : null;
  return m ? t('models.named', { label: labelOf(m) }) : t('models.choose');
}

// ---- the menu ----------------------------------------------------------------------------------

function modelMenuHtml() {
  const fileInUse = !!st.model_file;
  let html = catalog().map((m) => {
    const on = !fileInUse && m.name === st.model;
    const langs = Array.isArray(m.languages) ? m.languages : [];
    const tipText = langs.length > 1 ? m.name + ': ' + langsOf(m).map((l) => l.name).join(', ') : m.name;
    const have = m.have ? `<span class="vs-have">${esc(t('models.downloaded'))}</span>`
      : esc(t('models.download_size', { mb: num(mb(m.bytes || 0)) }));
    return `<button type="button" class="vs-mi" role="menuitemradio" aria-checked="${on}" data-model="${esc(m.name)}"` +
      ` title="${esc(tipText)}"><span>${esc(labelOf(m))}</span>${on ? ICON.check : ''}` +
      `<span class="vs-sub">${withOwn(m, esc(aboutOf(m)))}${DOT}${have}</span></button>`;
  }).join('');
  if (fileInUse) {
    html += `<button type="button" class="vs-mi" role="menuitemradio" aria-checked="true" data-model="">` +
      `<span>${esc(baseName(st.model_file))}</span>${ICON.check}` +
      `<span class="vs-sub" title="${esc(st.model_file)}">${esc(st.model_file)}</span></button>`;
  }
  html += '<div class="vs-menu-sep" role="separator"></div>' +
    `<button type="button" class="vs-mi" role="menuitem" data-own><span>${esc(t('models.open_file'))}</span></button>` +
    `<button type="button" class="vs-mi" role="menuitem" data-manage><span>${esc(t('models.manage'))}</span></button>`;
  if (st.reveal) {
    const file = st.model_file ? baseName(st.model_file) : st.model ? st.model + '.vsf' : '';
    html += `<button type="button" class="vs-mi" role="menuitem" data-reveal${file ? ` title="${esc(file)}"` : ''}>` +
      `<span>${esc(revealLabel())}</span></button>`;
  }
  return html;
}

function modelMenu(button, fromKey) {
  if (!st) return;
  openMenu(button, fromKey, modelMenuHtml(), 'right wide', (menu) => {
    for (const item of menu.querySelectorAll('.vs-mi')) {
      item.addEventListener('click', () => {
        closeMenu();
        pickMenuItem(item, button);
      });
    }
  });
}

async function pickMenuItem(item, button) {
  if (item.hasAttribute('data-own')) {
    useOwnFile();
  } else if (item.hasAttribute('data-reveal')) {
    SHELL.invoke('reveal_model').catch(toastErr);
  } else if (item.hasAttribute('data-manage')) {
    try {
      await refresh();
    } catch (e) {
      toastErr(e);
    }
    openManage(button);
  } else if (item.hasAttribute('data-model')) {
    const m = entryOf(item.dataset.model);
    if (!m || item.getAttribute('aria-checked') === 'true') return;
    if (!m.have) {
      startDownload(m);
      return;
    }
    try {
      await SHELL.invoke('choose_model', { name: m.name });
      await refresh();
      toast(t('models.using', { label: labelOf(m) }));
    } catch (e) {
      toastErr(e);
    }
  }
}

// ---- Manage models -----------------------------------------------------------------------------

function manageOpen() {
  return !$('manage').hidden;
}

function manageButtons() {
  return [...$('manage').querySelectorAll('button')].filter((b) => !b.disabled);
}

function focusFirstManage() {
  const first = [...$('manage-body').querySelectorAll('button')].find((b) => !b.disabled);
  (first || $('manage-close')).focus();
}

function openManage(from) {
  if (manageOpen()) return;
  manageSheet.from = from || null;
  $('manage').hidden = false;
  renderManage();
  focusFirstManage();
}

function closeManage() {
  if (!manageOpen()) return false;
  $('manage').hidden = true;
  const from = manageSheet.from;
  manageSheet.from = null;
  if (from && from.isConnected) from.focus();
  return true;
}

function modelHeld(m) {
  return running && (m.name === runningModel || (!st.model_file && m.name === st.model));
}

function speakersHeld() {
  return spkBusy === 'finding' ||
    (running && (!!prefs.speakers || files.some((f) => f.diarizing)));
}

function keptRow(key, label, line, name, part, held) {
  const id = 'kept-' + key + (part ? '-part' : '');
  return `<li><div class="vs-kept-text"><span class="vs-ui" id="${esc(id)}">${esc(label)}</span>` +
    `<span class="vs-small">${line}</span></div>` +
    `<button type="button" class="vs-btn vs-btn-del" data-delete="${esc(name)}"${part ? ' data-part="1"' : ''}` +
    ` aria-describedby="${esc(id)}"${held ? ' disabled' : ''}>${esc(t('manage.delete'))}</button></li>`;
}

function offerRow(m) {
  const bytes = m.faster > 0 ? m.faster : m.update;
  const update = !(m.faster > 0);
  const e = manageSheet.offer && manageSheet.offer.name === m.name ? manageSheet.offer : null;
  const id = 'offer-' + m.key;
  const figs = { got: num(mb(e ? e.got || 0 : 0)), total: num(mb(bytes)) };
  let line;
  if (!e) line = t(update ? 'manage.update_text' : 'manage.faster_pc_text', { label: labelOf(m), mb: num(mb(bytes)) });
  else if (e.step === 'checking') line = t('download.checking');
  else if (e.step === 'failed') line = t('download.stopped_at', figs);
  else line = t('download.progress', figs);
  const button = e && e.step !== 'failed'
    ? `<button type="button" class="vs-btn" data-encoder-cancel aria-describedby="${esc(id)}">${esc(t('download.cancel'))}</button>`
    : `<button type="button" class="vs-btn" data-encoder="${esc(m.name)}" aria-describedby="${esc(id)}">` +
      `${esc(t(e ? 'download.try_again' : update ? 'manage.update_get' : 'manage.get'))}</button>`;
  return `<li><div class="vs-kept-text"><span class="vs-ui" id="${esc(id)}">` +
    `${esc(t(update ? 'manage.update' : 'manage.faster_pc'))}</span><span class="vs-small">${esc(line)}</span></div>${button}</li>`;
}

function renderManage() {
  if (!st) return;
  let used = 0;
  const rows = [];
  const sizeLine = (name, bytes) => esc(name) + DOT + esc(t('manage.size', { mb: num(mb(bytes)) }));
  for (const m of catalog()) {
    if (m.have) {
      used += m.bytes || 0;
      let line = sizeLine(m.name, m.bytes || 0);
      if (!st.model_file && m.name === st.model) line += ` · <span class="vs-have">${esc(t('manage.in_use'))}</span>`;
      rows.push(keptRow(m.key, labelOf(m), line, m.name, false, modelHeld(m)));
    }
    if (m.partial > 0) {
      used += m.partial;
      rows.push(keptRow(m.key, labelOf(m), esc(t('manage.paused', { got: num(mb(m.partial)), total: num(mb(m.bytes || 0)) })),
        m.name, true, false));
    }
    if (m.update > 0 || m.faster > 0) rows.push(offerRow(m));
  }
  const d = st.diarizer;
  if (d) {
    if (d.have) {
      used += d.bytes || 0;
      rows.push(keptRow('speakers', t('manage.speakers'), sizeLine(d.name, d.bytes || 0), d.name, false, speakersHeld()));
    }
    const downloading = spkBusy === 'downloading';
    if (d.kept > 0 && !downloading) {
      used += d.kept;
      rows.push(keptRow('speakers', t('manage.speakers'),
        esc(t('manage.paused', { got: num(mb(d.kept)), total: num(mb(d.bytes || 0)) })), d.name, true, false));
    }
  }
  const total = used >= 1e9 ? t('manage.used_gb', { gb: num(used / 1e9, 2) }) : t('manage.used_mb', { mb: num(mb(used)) });
  const body = $('manage-body');
  body.innerHTML = rows.length
    ? `<ul class="vs-kept">${rows.join('')}</ul><p class="vs-small vs-kept-total">${esc(total)}</p>`
    : `<p class="vs-small">${esc(t('manage.none'))}</p>`;
  for (const b of body.querySelectorAll('[data-delete]')) b.addEventListener('click', () => deleteKept(b));
  for (const b of body.querySelectorAll('[data-encoder]')) b.addEventListener('click', () => getOffer(b.dataset.encoder));
  for (const b of body.querySelectorAll('[data-encoder-cancel]')) {
    b.addEventListener('click', () => SHELL.invoke('cancel_download').catch(toastErr));
  }
}

async function getOffer(name) {
  const m = entryOf(name);
  if (!m) return;
  manageSheet.offer = { name, step: 'downloading', got: 0, total: m.faster > 0 ? m.faster : m.update };
  renderManage();
  try {
    await SHELL.invoke('download_model', { name });
  } catch (e) {
    if (manageSheet.offer && manageSheet.offer.name === name) manageSheet.offer = null;
    if (manageOpen()) renderManage();
    toastErr(e);
  }
}

// A "download" event of the offer row's model; true when it was one.
function manageDownload(s) {
  if (!manageSheet.offer || s.name !== manageSheet.offer.name) return false;
  if (s.step === 'done' || s.step === 'cancelled') {
    manageSheet.offer = null;
    const done = s.step === 'done';
    refresh().then(() => {
      if (manageOpen()) renderManage();
    }, toastErr);
    if (done) toast(t('models.ready', { label: labelNamed(s.name) }));
  } else {
    manageSheet.offer = { name: s.name, step: s.step, got: s.got, total: s.total };
  }
  if (manageOpen()) renderManage();
  return true;
}

async function deleteKept(b) {
  const name = b.dataset.delete;
  const part = b.hasAttribute('data-part');
  const d = st.diarizer;
  const speakers = !!d && name === d.name;
  let title;
  let text;
  if (speakers) {
    const frees = num(mb(part ? d.kept : d.bytes));
    title = t(part ? 'manage.ask_part_title' : 'manage.ask_speakers_title');
    text = t(part ? 'manage.ask_speakers_part_text' : 'manage.ask_speakers_text', { mb: frees });
  } else {
    const m = entryOf(name);
    if (!m) return;
    const on = !part && !st.model_file && m.name === st.model;
    const other = on ? catalog().find((o) => o.name !== m.name && o.have) : null;
    const frees = num(mb(part ? m.partial : m.bytes));
    if (part) {
      title = t('manage.ask_part_title');
      text = t('manage.ask_part_text', { mb: frees, label: labelOf(m) });
    } else {
      title = t('manage.ask_title', { label: labelOf(m) });
      if (other) text = t('manage.ask_text_switch', { mb: frees, other: labelOf(other) });
      else if (on) text = t('manage.ask_text_last', { mb: frees });
      else text = t('manage.ask_text', { mb: frees });
    }
  }
  if (!await ask(title, text, t('manage.delete'), b)) return;
  try {
    const now = await SHELL.invoke('delete_model', { name, part });
    // Speakers asked for once a transcription ends can no longer be found with the model gone:
    // the Speakers button stops promising them, and asks for the model again when pressed.
    if (speakers && !part) for (const f of files) f.findAfter = false;
    await refresh();
    if (!speakers && !st.ready) {
      closeManage();
      return;
    }
    if (manageOpen()) {
      renderManage();
      focusFirstManage();
    }
    if (speakers) {
      updateReadySpk();
      spkRefresh(current());
    }
    const m = typeof now === 'string' ? entryOf(now) : null;
    if (m) toast(t('models.using', { label: labelOf(m) }));
  } catch (e) {
    toastErr(e);
  }
}

// Brings the Deletes up to date with what a running transcription or speaker search holds.
function manageRunning() {
  if (!manageOpen() || !st) return;
  for (const b of $('manage-body').querySelectorAll('[data-delete]:not([data-part])')) {
    const d = st.diarizer;
    const m = entryOf(b.dataset.delete);
    const held = d && b.dataset.delete === d.name ? speakersHeld() : !!m && modelHeld(m);
    const hadFocus = document.activeElement === b;
    b.disabled = held;
    if (held && hadFocus) $('manage-close').focus();
  }
}

$('manage-close').addEventListener('click', () => closeManage());
$('manage').addEventListener('click', (e) => {
  if (e.target === $('manage')) closeManage();
});
$('manage').addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    e.stopPropagation();
    closeManage();
    return;
  }
  if (e.key !== 'Tab') return;
  e.preventDefault();
  const list = manageButtons();
  if (!list.length) return;
  const at = list.indexOf(document.activeElement);
  const next = at < 0 ? 0 : (at + (e.shiftKey ? -1 : 1) + list.length) % list.length;
  list[next].focus();
});
$('ready-model').addEventListener('click', (e) => modelMenu($('ready-model'), fromKeyboard(e)));
