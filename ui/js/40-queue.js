// The files open and the transcription queue. The queue itself comes with its own part of the
// page; these are the calls the rest of the page makes into it.

// Adds handed-over or dropped paths to the files open.
function addPaths(paths) {}

// Back to the start screen from a file's or the batch screen.
function goHome() {
  if (viewName() !== 'work' && viewName() !== 'batch') return;
  home = true;
  render();
}

// Starts the next waiting file when nothing is being transcribed.
function pump() {}
