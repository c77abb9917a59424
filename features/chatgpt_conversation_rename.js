// Renames a ChatGPT conversation. Nothing is stored: the local thread was renamed already.
const conversationId = __CONVERSATION_ID__;
const newTitle = __NEW_TITLE__;

(async function () {
  if (!resolveInvoke()) {
    console.warn('[Orvanel] run_rename_conversation: no invoke available');
    return;
  }
  const helpers = window.__orvanel;
  if (!helpers || typeof helpers.renameConversation !== 'function') {
    console.warn('[Orvanel] run_rename_conversation: renameConversation helper not available');
    return;
  }
  try {
    await helpers.renameConversation(conversationId, newTitle);
    console.log('[Orvanel] run_rename_conversation: done');
  } catch (error) {
    console.error('[Orvanel] run_rename_conversation error', errorText(error));
  }
})();
