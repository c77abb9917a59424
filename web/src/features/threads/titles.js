// Thread titles. Until the automatic title is built, a thread keeps the title it has.

export function isDefaultThreadTitle(title) {
  return ["", "new local chat", "new chat"].includes(String(title == null ? "" : title).trim().toLowerCase());
}

export async function maybeAutoTitleThread(thread) {
  return thread;
}
