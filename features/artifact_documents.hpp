#pragma once
// Artifact documents: a stored turn's artifact source, served from the artifact origin to the
// frame that previews it, with a policy that lets its own scripts run and nothing else.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace orv {

// The artifact path of a turn, as the front end writes it: "<turn id>", percent-encoded.
// The response: the turn's artifact source as an HTML document with the artifact policy; 404
// for a turn without one (or no turn of that id).
AssetResponse serve_artifact_document(const std::filesystem::path& database, std::string_view path);

// The handler the platform calls for artifact requests; the database path is read at each
// request, since it is fixed only once start-up has run.
AssetHandler make_artifact_handler(std::function<std::filesystem::path()> database);

}  // namespace orv
