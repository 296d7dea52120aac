// Random identifiers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vn {

// Fills `buf` with `n` bytes from the kernel's CSPRNG (getrandom). Aborts the process when the
// kernel cannot provide them: an id or key made from bad randomness is worse than no process.
void FillRandom(void* buf, size_t n);

// A ULID: 26 upper-case Crockford base32 characters holding a 48-bit Unix time in milliseconds
// followed by 80 random bits; texts sort by time.
std::string NewULID();
std::string NewULID(std::chrono::system_clock::time_point at);

// A random (version 4) UUID in its lower-case 8-4-4-4-12 text form.
std::string NewUUIDv4();

}  // namespace vn
