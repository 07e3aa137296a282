// Playback of a finished transcript's audio.

// Pauses at once, keeping the file's place.
function pausePlayback() {
  const a = $('audio');
  if (!a.paused) a.pause();
}

function showSpeed() {}

function showVolume() {}
