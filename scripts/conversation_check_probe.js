// Does the ChatGPT conversation still exist? Answers through store_conversation_check_result
// with the token the native side filed.
const conversationId = __CONVERSATION_ID__;
const checkToken = __TOKEN__;
const invoke = resolveInvoke();
if (!invoke) return;
(async () => {
  const exists = await probeConversationExists(conversationId);
  try {
    await answerToken(invoke, 'store_conversation_check_result', checkToken, { exists: exists });
  } catch (error) {
    console.error('[Orvanel] store_conversation_check_result failed', error);
  }
})();
