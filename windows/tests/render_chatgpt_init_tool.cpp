// Writes the ChatGPT window's document-start script to standard output, for the JavaScript
// tests (chatgpt_init.test.mjs). Optional arguments replace the ChatGPT hosts.
#include <iostream>

#include "windows/chatgpt_init.hpp"

int main(int argc, char** argv) {
  auto hosts = orv::shipped_provider_hosts();
  if (argc > 1) hosts.chatgpt.assign(argv + 1, argv + argc);
  auto out = orv::provider_init_script(hosts);
  if (!out) {
    std::cerr << out.error() << "\n";
    return 1;
  }
  std::cout << *out;
  return 0;
}
