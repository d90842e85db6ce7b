// Bytes from a hostile peer on the device-stream socket, arriving in pieces of any size: the
// reader never crashes, never holds more than one bounded message and a piece, and whatever it
// decodes encodes back to the very bytes it came from.

#include <cstddef>
#include <cstdint>
#include <span>

#include "kivo/base/log.h"
#include "kivo/p2p/stream_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo::p2p::wire;
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the rest arrives in.
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  MessageReader reader;
  std::size_t consumed = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto chunk = stream.subspan(at, std::min(piece, stream.size() - at));
    reader.feed(chunk);
    if (reader.buffered() > kHeaderBytes + kMaxBodyBytes + piece) kivo::fatal("reader buffers past its bound");
    while (true) {
      auto next = reader.next();
      if (!next || !*next) break;
      auto encoded = encode(**next);
      if (!encoded) kivo::fatal("a decoded message does not encode");
      if (consumed + encoded->size() > stream.size() ||
          !std::equal(encoded->begin(), encoded->end(), stream.begin() + static_cast<std::ptrdiff_t>(consumed))) {
        kivo::fatal("a decoded message encodes to other bytes");
      }
      consumed += encoded->size();
    }
  }
  return 0;
}
