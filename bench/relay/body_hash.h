#pragma once

// FNV-1a, 64 bits: the event generator hashes the request body it received and the client the
// body it sent, so a cut, shifted or merged upload shows as a different hash.

#include <cstddef>
#include <cstdint>

constexpr std::uint64_t fnvBasis = 0xcbf29ce484222325ull;

inline std::uint64_t fnv(std::uint64_t h, const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
  return h;
}
