// The one pop-up menu and the toast.

let menuFor = null;   // the button whose menu is open
let toastTimer = 0;

function chromeClear() {
  return parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--chrome-clear')) || 0;
}

// Opens the menu of `anchor` with the given markup; a second press on the button closes it.
// place holds any of "up", "right", "wide" and "who"; wire binds the menu's handlers.
function openMenu(anchor, fromKey, html, place = '', wire = () => {}) {
  if (menuFor === anchor) {
    closeMenu();
    return;
  }
  closeMenu();
  const menu = $('menu');
  const how = String(place).split(/\s+/);
  menu.innerHTML = html;
  menu.classList.toggle('is-wide', how.includes('wide'));
  menu.classList.toggle('is-who', how.includes('who'));
  menu.setAttribute('role', 'menu');
  menu.removeAttribute('aria-label');
  menu.hidden = false;
  menuFor = anchor;
  anchor.setAttribute('aria-expanded', 'true');
  wire(menu);

  const r = anchor.getBoundingClientRect();
  const w = menu.offsetWidth;
  const h = menu.offsetHeight;
  let left = how.includes('right') ? r.right - w : r.left;
  let top = how.includes('up') ? r.top - h - 6 : r.bottom + 6;
  if (top + h > window.innerHeight - 12) top = r.top - h - 6;
  left = Math.max(12, Math.min(left, window.innerWidth - w - 12));
  const floor = Math.max(12, chromeClear());
  menu.style.left = left + 'px';
  // A menu above its button hangs from its foot, so that a menu whose content changes while
  // open (Who's speaking turning into the rename field) stays against the button.
  if (top < r.top && top >= floor) {
    menu.style.top = 'auto';
    menu.style.bottom = window.innerHeight - (r.top - 6) + 'px';
  } else {
    menu.style.top = Math.max(floor, top) + 'px';
    menu.style.bottom = 'auto';
  }
  if (fromKey) {
    const first = menuItems()[0];
    if (first) first.focus();
  }
}

function menuItems() {
  return [...$('menu').querySelectorAll('button, input')].filter((el) => !el.disabled);
}

// Closes the open menu: true when one was open.
function closeMenu() {
  if (!menuFor) return false;
  const menu = $('menu');
  const hadFocus = menu.contains(document.activeElement);
  menu.hidden = true;
  menuFor.setAttribute('aria-expanded', 'false');
  if (hadFocus) menuFor.focus();
  menuFor = null;
  return true;
}

// A click that came from the keyboard (Enter or Space on a button) counts no clicks.
function fromKeyboard(e) {
  return !!e && e.detail === 0;
}

document.addEventListener('pointerdown', (e) => {
  if (!menuFor) return;
  if ($('menu').contains(e.target) || menuFor.contains(e.target)) return;
  closeMenu();
}, true);

window.addEventListener('blur', () => closeMenu());

$('menu').addEventListener('keydown', (e) => {
  if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
  e.preventDefault();
  const items = menuItems();
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  const step = e.key === 'ArrowDown' ? 1 : -1;
  const next = at < 0 ? (step > 0 ? 0 : items.length - 1) : (at + step + items.length) % items.length;
  items[next].focus();
});

// A one-line message at the window's foot. Options: reveal (a path: a button shows it in the
// file manager), err (a failure), detail (the tooltip), undo (a function: an Undo button),
// going (something under way: no icon).
function toast(text, opts = {}) {
  const box = $('toast');
  let html = opts.err ? ICON.alert : opts.going ? '' : ICON.check;
  html += '<span class="vs-toast-text"></span>';
  if (opts.reveal) html += `<button type="button" class="vs-linkbtn">${esc(revealLabel())}</button>`;
  if (opts.undo) html += `<button type="button" class="vs-undo">${esc(t('speakers.undo'))}</button>`;
  box.innerHTML = html;
  const span = box.querySelector('.vs-toast-text');
  span.textContent = text;
  span.title = opts.detail ? String(opts.detail) : text;
  if (opts.reveal) {
    box.querySelector('.vs-linkbtn').addEventListener('click', () => {
      SHELL.invoke('reveal', { path: opts.reveal }).catch(toastErr);
    });
  }
  if (opts.undo) {
    box.querySelector('.vs-undo').addEventListener('click', () => {
      hideToast();
      opts.undo();
    });
  }
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, opts.reveal || opts.undo || opts.err ? 6000 : 3500);
}

function hideToast() {
  clearTimeout(toastTimer);
  $('toast').hidden = true;
}

// The toast of a command's failure: the catalog's words, the particulars in the tooltip.
function toastErr(failure) {
  toast(words(failure), { err: true, detail: detailOf(failure) });
}
