// The work screen: one file, its strip and its transcript.

function renderWork() {}
