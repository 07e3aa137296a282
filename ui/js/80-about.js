// About: it lies over the screen that opened it, which stays as it was beneath.

let aboutFrom = null;

function openAbout() {
  if (about) return;
  closeMenu();
  aboutFrom = document.activeElement;
  about = true;
  document.body.classList.add('is-about');
  $('about').hidden = false;
  $('about-back').focus();
}

function closeAbout() {
  if (!about) return false;
  about = false;
  document.body.classList.remove('is-about');
  $('about').hidden = true;
  if (aboutFrom && document.contains(aboutFrom)) aboutFrom.focus();
  aboutFrom = null;
  return true;
}

document.addEventListener('click', (e) => {
  if (e.target instanceof Element && e.target.closest('[data-about]')) openAbout();
});
$('about-back').addEventListener('click', () => closeAbout());
