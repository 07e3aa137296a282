// The files open, kept for the life of the window in its session storage. The page is loaded
// again only when its web process ended; it then opens the same files: the finished ones from
// the recent list, the ones still to do queued afresh.

function keepFiles() {
  const kept = files.filter((f) => live(f) || (f.step === 'done' && f.recentId));
  try {
    sessionStorage.setItem('vs-files', JSON.stringify({
      next: nextId, batch, sel: sel, home,
      files: kept.map((f) => ({ id: f.id, path: f.path, recent: live(f) ? null : f.recentId, busy: busy(f), lone: !!f.lone })),
    }));
  } catch (e) {
    // Without the storage a reload starts empty, as a new window does.
  }
}

function keptFiles() {
  try {
    const kept = JSON.parse(sessionStorage.getItem('vs-files') || 'null');
    return kept && typeof kept === 'object' && Array.isArray(kept.files) ? kept : null;
  } catch (e) {
    return null;
  }
}

// The files of the page before this one. A transcription it had under way is stopped and its
// file queued again; every file gets a number above the old page's, so that the stopped job's
// last events match none of them.
async function reopenKept(kept) {
  if (Number.isInteger(kept.next) && kept.next > nextId) nextId = kept.next;
  const list = kept.files.filter((k) => k && typeof k === 'object' && typeof k.path === 'string' && k.path);
  for (const k of list) if (k.busy && Number.isInteger(k.id)) SHELL.invoke('stop', { id: k.id }).catch(() => {});
  const ids = new Map();
  for (const k of list) {
    let f = null;
    if (typeof k.recent === 'string' && k.recent) {
      try {
        const r = await SHELL.invokeParts('open_recent', { id: k.recent });
        if (r && typeof r === 'object') f = recentFile(r, k.recent);
      } catch (e) {
        // Forgotten meanwhile: nothing to open.
      }
    } else {
      f = newFile(k.path);
    }
    if (!f) continue;
    f.lone = k.lone === true;
    ids.set(k.id, f.id);
    files.push(f);
  }
  if (!files.length) return;
  batch = kept.batch === true && files.some((f) => !f.lone);
  sel = ids.has(kept.sel) ? ids.get(kept.sel) : (batch ? null : files[0].id);
  home = kept.home === true;
  for (const f of files) if (f.step === 'done' && !f.audio) reloadAudio(f);
  render();
  pump();
}
