// ~/.ssh/config as a hostile file: any bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "openssh_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = remote::ssh::testing::run_ssh_config_input(std::span(data, size));
  // An empty string means every rule held; any other text names the broken rule, printed before
  // aborting so the fuzzer records a crash.
  if (!broken.empty()) {
    std::fprintf(stderr, "OpenSSH config import broke a promise: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
