// The in-window question asked before something is deleted: yes or Cancel, one at a time.

// The open question.
const askBox = {
  answer: null,          // resolves the open question's promise
  from: null,            // gets the keyboard back when the question closes
};

// Asks; the promise answers true for yes, false for Cancel. A safe yes destroys nothing and is
// the default button; otherwise Cancel is.
function ask(title, text, yes, from, opts = {}) {
  closeAsk(false);
  const safe = !!opts.safe;
  $('ask-title').textContent = title;
  $('ask-text').textContent = text;
  const y = $('ask-yes');
  const n = $('ask-no');
  y.textContent = yes;
  y.classList.toggle('vs-btn-del', !safe);
  y.classList.toggle('vs-btn-primary', safe);
  n.classList.toggle('vs-btn-primary', !safe);
  askBox.from = from || null;
  $('ask').hidden = false;
  (safe ? y : n).focus({ preventScroll: true });
  return new Promise((resolve) => {
    askBox.answer = resolve;
  });
}

// Closes an open question with this answer; false when none was open.
function closeAsk(answer = false) {
  if (!askBox.answer) return false;
  const resolve = askBox.answer;
  askBox.answer = null;
  $('ask').hidden = true;
  const from = askBox.from;
  askBox.from = null;
  if (from && from.isConnected) from.focus({ preventScroll: true });
  resolve(!!answer);
  return true;
}

$('ask-yes').addEventListener('click', () => closeAsk(true));
$('ask-no').addEventListener('click', () => closeAsk(false));
$('ask').addEventListener('click', (e) => {
  if (e.target === $('ask')) closeAsk(false);
});
$('ask').addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    e.stopPropagation();
    closeAsk(false);
    return;
  }
  if (e.key !== 'Tab') return;
  e.preventDefault();
  const other = document.activeElement === $('ask-yes') ? $('ask-no') : $('ask-yes');
  other.focus();
});
