#pragma once
// Unguessable texts for tokens a page script answers with.
#include <string>

namespace orv {

// 128 random bits as 32 lowercase hex digits, from the system's cryptographic generator (the
// standard random device when that fails).
std::string random_hex_128();

}  // namespace orv
