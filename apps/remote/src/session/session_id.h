#pragma once
// A live session's number: given once, never reused while the program runs.

#include <cstdint>

namespace remote::session {

using SessionId = std::uint64_t;

}  // namespace remote::session
