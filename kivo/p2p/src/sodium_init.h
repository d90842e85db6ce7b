#pragma once
// libsodium needs one initialisation per process before its first use.

namespace kivo::p2p::detail {

void ensure_sodium();

}  // namespace kivo::p2p::detail
