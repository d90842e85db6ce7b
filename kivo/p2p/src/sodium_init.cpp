#include "sodium_init.h"

#include <sodium.h>

#include <mutex>

#include "kivo/base/log.h"

namespace kivo::p2p::detail {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) fatal("libsodium initialisation failed");
  });
}

}  // namespace kivo::p2p::detail
