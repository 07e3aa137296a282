// The batch screen.

function renderBatch() {}
