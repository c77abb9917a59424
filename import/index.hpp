#pragma once
// The provider's conversation list: asking a provider page for it (the index scripts run in the
// signed-in page and read the provider's own endpoints), and merging what the page hands back
// into the stored threads.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/inputs.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "windows/state.hpp"

namespace orv {

// The Claude listing script (4 tries, one page of up to 200 conversations); the page compares
// its host with the first Claude entry of `hosts`. Empty when it is not built in.
// A listing asked for under a request id hands it back with its report, so the refresh that
// asked knows its own answer from another listing's (the start's, one after a sign-in).
std::string build_claude_index_script(const ProviderHosts& hosts, const std::string& request_id = "");
// The ChatGPT listing script for `service`, which names every call it makes.
Result<std::string> build_chatgpt_index_script(const ProviderHosts& hosts,
                                               const std::string& service, const std::string& request_id = "");

// Hands the service's listing script to its window, or sends a window that shows another site
// to the provider's home and fails with the opening message. The ChatGPT window is made when it
// is missing; the Claude one never is. Main thread.
// Asked under an id, the refresh's id goes with every listing of the service that begins until
// one of them reports (`listing_asked`); without one, a listing takes the id still waiting.
Status refresh_provider_threads(App& app, WindowsState& windows, const std::string& service,
                                const std::string& request_id = "");
// The id a listing of the service that begins now carries: the refresh still waiting, if any.
std::string asked_listing_id(const WindowsState& windows, const std::string& service);
// A listing reported under `request_id`: the refresh that waited for it waits no more.
void listing_reported(WindowsState& windows, const std::string& service, const std::string& request_id);

// A page that names one of the program's own "local-" thread ids as a provider conversation:
// such a thread lives on this computer alone, and no page may title, fill or take it over.
std::string not_a_provider_conversation_text(const std::string& command, const std::string& id);

// The listing script's failure report: logged and told to every page.
void provider_index_failed(App& app, const std::string& service, const std::string& message,
                           const std::string& request_id = "");

// The listing a page handed over: the first list since a sign-in brings the workspace back in
// front of a provider window the user is looking at; each candidate with an id and a title is
// merged into the threads (a "local-" id never is: it names no provider conversation); the service's unlisted threads count one more miss; the pages are
// told. Answers the stored threads in candidate order, or the first database error's text.
// Main thread.
Result<std::vector<ThreadRecord>> finish_provider_thread_index(
    App& app, const std::string& service, const std::vector<ProviderThreadInput>& threads,
    const std::string& request_id = "");

}  // namespace orv
