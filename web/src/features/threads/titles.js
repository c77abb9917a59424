// Thread titles: the automatic title after the first message, and the inline rename of the open
// thread, whose new name is carried over to the provider without waiting.
import { elements } from "../../core/elements.js";
import { attempt, invoke } from "../../core/bridge.js";
import { isComposingKey } from "../../core/dom.js";
import { STATE } from "../../core/state.js";
import { isProviderConversationId, isRealProviderThreadId } from "../../core/text.js";
import { reopenKeepingScroll } from "./selection.js";

const DEFAULT_TITLES = new Set(["", "new local chat", "new chat"]);
const TITLE_WORD_LIMIT = 8;
const TITLE_FALLBACK = "New Chat";
const TITLE_EDIT_STYLE = {
  font: "inherit",
  color: "inherit",
  background: "rgba(255, 255, 255, 0.06)",
  border: "none",
  borderBottom: "2px solid rgba(114, 180, 138, 0.7)",
  padding: "0",
  margin: "0",
  outline: "none",
  borderRadius: "0",
  width: "100%",
};

export function isDefaultThreadTitle(title) {
  return DEFAULT_TITLES.has(String(title == null ? "" : title).trim().toLowerCase());
}

const TRAILING_MARKS = ".!?,:;";

// By hand: a pattern anchored only at the end would be tried from every mark of a long run.
function withoutTrailingMarks(text) {
  let end = text.length;
  while (end > 0 && TRAILING_MARKS.includes(text[end - 1])) end -= 1;
  return text.slice(0, end);
}

export function generateTitleFromMessage(message) {
  let text = String(message == null ? "" : message)
    .replace(/```[\s\S]*?```/g, " code ")
    .replace(/https?:\/\/\S+/gi, "")
    .replace(/\s+/g, " ")
    .trim();
  if (text === "") return TITLE_FALLBACK;
  text = text.replace(/^(?:please|can you|could you|help me|i need to)\s+/i, "");
  text = withoutTrailingMarks(text.split(" ").filter(Boolean).slice(0, TITLE_WORD_LIMIT).join(" ")).trim();
  return text === "" ? TITLE_FALLBACK : text;
}

// A failed rename leaves the thread as it was: the send it belongs to goes on.
export async function maybeAutoTitleThread(thread, message) {
  if (!thread || !isDefaultThreadTitle(thread.title)) return thread;
  const title = generateTitleFromMessage(message);
  try {
    const renamed = await invoke("rename_thread", { threadId: thread.id, title });
    return renamed && typeof renamed === "object" ? renamed : { ...thread, title };
  } catch (error) {
    console.warn("[Orvanel] rename_thread failed", error);
    return thread;
  }
}

function warnOnFailure(command, args, warning) {
  return attempt(() => invoke(command, args)).catch((error) => {
    console.warn(warning, error);
    return null;
  });
}

function isTransitionManaged(thread) {
  return Boolean(thread.workspace_id) && thread.workspace_origin !== "adopted";
}

// A transition-managed thread renames the folder the workspace made and the chain's first
// conversation; the later conversations keep their own titles, and an adopted folder is the
// user's own.
function carryRenameToProvider(thread, newTitle) {
  if (isTransitionManaged(thread)) {
    warnOnFailure("run_workspace_rename",
      { workspaceId: thread.workspace_id, workspaceName: newTitle, threadId: thread.id },
      "[Orvanel] run_workspace_rename failed");
    attempt(() => invoke("get_chain_original_conversation", { threadId: thread.id }))
      .then((conversationId) => {
        if (!isProviderConversationId(conversationId)) {
          return null;
        }
        return invoke("run_rename_conversation", { conversationId, newTitle });
      })
      .catch((error) => console.warn("[Orvanel] chain original rename failed", error));
    return;
  }
  if (!isRealProviderThreadId(thread)) return;
  if (thread.service === "claude") {
    warnOnFailure("rename_claude_conversation",
      { remoteThreadId: thread.remote_thread_id, newTitle },
      "[Orvanel] rename_claude_conversation failed");
  } else {
    warnOnFailure("run_rename_conversation",
      { conversationId: thread.remote_thread_id, newTitle },
      "[Orvanel] run_rename_conversation failed");
  }
}

function showTitle(thread, text) {
  if (elements.threadTitle && STATE.selectedThread === thread) elements.threadTitle.textContent = text;
}

export function renameSelectedThread() {
  const thread = STATE.selectedThread;
  const heading = elements.threadTitle;
  if (!thread || !heading || heading.querySelector(".ov-title-edit")) return undefined;
  const oldTitle = thread.title == null ? "" : String(thread.title);
  const input = document.createElement("input");
  input.type = "text";
  input.className = "ov-inline-edit ov-title-edit";
  input.value = oldTitle;
  Object.assign(input.style, TITLE_EDIT_STYLE);
  heading.replaceChildren(input);
  input.focus();
  input.select();

  return new Promise((resolve) => {
    let ended = false;
    const end = (work) => {
      if (ended) return;
      ended = true;
      Promise.resolve().then(work).then(resolve, (error) => {
        console.error("[Orvanel] renaming the thread failed:", error);
        resolve();
      });
    };
    // An input taken away by opening another thread ends nothing of its own.
    const commit = () => end(() => (input.isConnected ? commitRename(thread, oldTitle, input.value) : undefined));
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter" && !isComposingKey(event)) {
        event.preventDefault();
        commit();
      } else if (event.key === "Escape") {
        event.preventDefault();
        end(() => showTitle(thread, oldTitle));
      }
    });
    input.addEventListener("blur", commit);
  });
}

async function commitRename(thread, oldTitle, typed) {
  const newTitle = String(typed).trim();
  showTitle(thread, newTitle || oldTitle);
  if (newTitle === "" || newTitle === oldTitle.trim()) return;
  try {
    await invoke("rename_thread", { threadId: thread.id, title: newTitle });
  } catch (error) {
    console.warn("[Orvanel] rename_thread failed", error);
    showTitle(thread, oldTitle);
    return;
  }
  carryRenameToProvider(thread, newTitle);
  await reopenKeepingScroll(thread.id, { reloadList: true });
}
