#pragma once
// The whole program as one call, so that the shipped binary and the end-to-end test binary
// build the same application and differ only in where the provider pages live.
#include <functional>
#include <string>

#include "app/setup.hpp"
#include "app/states.hpp"
#include "commands/app.hpp"
#include "commands/hosts.hpp"
#include "windows/service_webviews.hpp"

namespace orv {

class GtkPlatform;

struct RunOptions {
  ProviderHosts hosts = shipped_provider_hosts();
  bool single_instance = true;
  // The single-instance identity; the data folder keeps the program's own identifier.
  std::string application_id = "com.orvanel.app";
  // Called on the main thread once setup has succeeded (the end-to-end harness hooks in here).
  std::function<void(GtkPlatform&, App&, FolderStates&)> after_setup;
  // The store's check at start-up; empty is the real one (the end-to-end harness holds it).
  StoreCheck store_check;
};

// Runs the program to its end and returns the process exit status.
int run_orvanel(const RunOptions& options);

}  // namespace orv
