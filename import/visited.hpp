#pragma once
// A provider conversation that a provider window has just shown becomes a cached thread at
// once, under a placeholder title until a listing or an import gives it its real one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/hosts.hpp"
#include "core/result.hpp"

namespace orv {

// The conversation a page of the service's own hosts shows: the id segment of a ChatGPT path
// "/c/{id}" or "/g/{project}/c/{id}", of a Claude path "/chat/{id}", when it is a plain id
// (letters, digits, "-" and "_"). Nothing for any other page, host or id.
std::optional<std::string> visited_conversation_id(const ProviderHosts& hosts,
                                                   const std::string& service,
                                                   std::string_view url);

// "Cached thread " and the first 12 characters (not bytes) of the id.
std::string cached_thread_title(std::string_view remote_thread_id);

// Registers the conversation the address names; nothing for an address that names none.
// Prints "[{service}] registered remote-available thread {id} ({title})" after a stored row;
// failures are answered, and the page-load handlers drop them.
Status register_visited_provider_thread(const std::filesystem::path& db_path,
                                        const ProviderHosts& hosts, const std::string& service,
                                        const std::string& url);

}  // namespace orv
