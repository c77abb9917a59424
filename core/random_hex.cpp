/*
 * Draws sixteen random bytes and spells each as two hex digits, high half first; byte 0x0a becomes
 * "0a", so the length stays 32.
 */
#include "core/random_hex.hpp"

#include <openssl/rand.h>

#include <random>

namespace orv {

std::string random_hex_128() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

}  // namespace orv
