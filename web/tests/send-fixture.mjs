// A page with one thread open and a recorded native send path: the stored turns live in
// `page.store.turns` (listed per thread), `append_provider_user_turn` stores a user turn there as
// the native side would, `update_turn_text` rewrites one, `withdraw_unsent_turn` deletes one, and
// `send_message_via_provider` answers null unless told otherwise. `threads` lists more threads beside the open one.
import { openPage, reject, threadRecord, turnRecord, START_TIME } from "./harness.mjs";

export const ATTEMPT_ID = /^bridge_attempt_(\d+)_([0-9a-z]{1,6})$/;

export async function sendPage(options = {}) {
  const { thread = threadRecord(), threads = [thread], turns = [], answers = {}, ...rest } = options;
  const store = { turns: turns.slice(), nextUser: 1 };
  const page = await openPage({
    answers: {
      list_cached_threads: threads,
      list_turns_for_thread: (args) => store.turns.filter((turn) => turn.thread_id === args.threadId),
      update_turn_text: (args) => {
        const turn = store.turns.find((candidate) => candidate.id === args.turnId);
        if (turn) {
          const raw = JSON.parse(turn.content_raw_json || "{}");
          turn.content_raw_json = JSON.stringify({ ...raw, text: args.text.trim() });
          turn.content_rendered_html = "";
        }
        return null;
      },
      append_provider_user_turn: (args) => {
        const { input } = args;
        const stored = turnRecord({
          id: `turn_user_${store.nextUser}`,
          thread_id: input.threadId,
          role: "user",
          attempt_id: input.attemptId,
          sync_state: input.syncState,
          created_at: START_TIME + store.nextUser,
          content_raw_json: JSON.stringify({
            attachments: input.attachments || [],
            attemptId: input.attemptId,
            syncState: input.syncState,
            text: input.plainText,
          }),
        });
        store.nextUser += 1;
        store.turns.push(stored);
        return stored;
      },
      send_message_via_provider: null,
      // The native side takes a turn back when it is stored (its own checks are its tests').
      withdraw_unsent_turn: (args) => {
        const at = store.turns.findIndex((turn) => turn.id === args.turnId && turn.thread_id === args.threadId);
        if (at < 0) return reject("That message is no longer stored in this chat.");
        store.turns.splice(at, 1);
        return null;
      },
      ...answers,
    },
    ...rest,
  });
  page.store = store;
  return page;
}

export function submitComposer(page, text) {
  if (text !== undefined) page.byId("composer-input").value = text;
  const form = page.byId("composer-form");
  form.dispatchEvent(new page.window.Event("submit", { bubbles: true, cancelable: true }));
  return page.flush();
}

export function assistantTurn(overrides = {}) {
  return turnRecord({ id: "turn_reply", role: "assistant", sync_state: "provider_pending", ...overrides });
}

export function statusReport(page, status, extra = {}) {
  const bridge = page.state().providerBridge;
  return page.emit("provider-bridge-status", {
    thread_id: "thread_a",
    service: "chatgpt",
    status,
    message: null,
    attempt_id: bridge ? bridge.attemptId : null,
    ...extra,
  });
}

export function hint(page) {
  return page.byId("composer-hint").textContent;
}

export function statusLine(page) {
  return {
    state: page.byId("provider-status").dataset.status,
    text: page.byId("provider-status-text").textContent,
  };
}

export function bubbleLabels(page) {
  return page.$$("#turn-list [data-pending-assistant]").map((bubble) => bubble.textContent);
}

// Text behind a Base64 data URL.
export function dataUrlText(dataUrl) {
  const comma = dataUrl.indexOf(",");
  return Buffer.from(dataUrl.slice(comma + 1), "base64").toString("utf8");
}

export function sentAttemptIds(page) {
  return page.callsOf("send_message_via_provider").map((call) => call.args.attemptId);
}
