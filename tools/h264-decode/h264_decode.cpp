// Decodes an Annex B H.264 file through the call-stream decoder, converting every picture to
// RGBA as a viewer would, and prints "frames=N fps=X".
//
//   h264-decode FILE THREADS

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kivo/callstream/annexb.h"
#include "kivo/callstream/h264_decoder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: h264-decode FILE THREADS\n");
    return 2;
  }
  char* end = nullptr;
  const long threads = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || threads < 0 || threads > kivo::callstream::kMaxDecoderThreads) {
    std::fprintf(stderr, "h264-decode: THREADS must be a number from 0 to %d\n", kivo::callstream::kMaxDecoderThreads);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "h264-decode: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<std::uint8_t> stream(std::istreambuf_iterator<char>(in), {});
  const auto units = kivo::callstream::split_access_units(stream);

  auto decoder = kivo::callstream::H264Decoder::create({.threads = static_cast<int>(threads)});
  if (!decoder) {
    std::fprintf(stderr, "h264-decode: %s\n", decoder.error().c_str());
    return 1;
  }
  kivo::callstream::DecodedFrame picture;
  std::size_t frames = 0;
  std::size_t failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& unit : units) {
    auto finished = decoder->submit(unit);
    if (!finished) {
      ++failed;
      continue;
    }
    if (*finished && decoder->convert_latest(picture)) ++frames;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "h264-decode: %zu access units could not be decoded\n", failed);
  std::printf("frames=%zu fps=%.1f\n", frames, seconds > 0 ? static_cast<double>(frames) / seconds : 0.0);
  return frames > 0 ? 0 : 1;
}
