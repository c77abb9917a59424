// The sidebar search over every chat of the active service. Until it is built, binding it does
// nothing.

export function initCrossThreadSearch() {}
