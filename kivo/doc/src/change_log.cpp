/*
 * Frames change-log records and reads them back. framed() builds length, checksum and payload into
 * one record, used both for encoded changes and for the seal. scan_log() walks a buffer record by
 * record, checking the file header, the length limit and the checksum, decoding changes and noting
 * seals. The scan stops at the first incomplete or corrupt record and reports how many bytes were
 * consumed, so a caller can resume reading at a record boundary.
 */
#include "kivo/doc/change_log.h"

#include <algorithm>
#include <cstring>

#include "kivo/base/log.h"
#include "ops.h"

namespace kivo::doc {
namespace {

constexpr std::uint8_t kMagic[kLogHeaderBytes] = {'K', 'I', 'V', 'O', 'D', 'O', 'C', 0x01};
// No change encoding starts with 0xFF (its first byte is the format version).
constexpr std::uint8_t kSealTag[5] = {0xFF, 'S', 'E', 'A', 'L'};
// A seal payload is the 5-byte tag plus a 16-byte actor: 21 bytes.
constexpr std::size_t kSealBytes = sizeof kSealTag + 16;

std::vector<std::uint8_t> framed(std::span<const std::uint8_t> payload, const ChangeHash& hash) {
  // Nothing could read a larger record back; no edit comes near it.
  if (payload.size() > kMaxLogRecordBytes) kivo::fatal("a change is too large for the change log");
  // The cast is exact: kMaxLogRecordBytes is 2^30, which fits in 32 bits.
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out;
  out.reserve(kLogRecordHeaderBytes + payload.size());
  // Little-endian: byte i is size >> 8i. For example, 300 is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  // The checksum is the first 8 bytes of the hash passed in. For a change, that is the change's
  // own hash.
  out.insert(out.end(), hash.bytes.begin(), hash.bytes.begin() + 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool is_seal(std::span<const std::uint8_t> payload) {
  return payload.size() == kSealBytes && std::memcmp(payload.data(), kSealTag, sizeof kSealTag) == 0;
}

}  // namespace

std::vector<std::uint8_t> log_file_header() { return {std::begin(kMagic), std::end(kMagic)}; }

std::vector<std::uint8_t> log_record(const Change& change) { return framed(change.bytes(), change.hash()); }

std::vector<std::uint8_t> log_seal_record(const ActorId& actor) {
  std::vector<std::uint8_t> payload(std::begin(kSealTag), std::end(kSealTag));
  payload.insert(payload.end(), actor.bytes.begin(), actor.bytes.end());
  // The seal's checksum is the SHA-256 of its payload, the same check scan_log applies to every
  // record.
  return framed(payload, detail::sha256(payload));
}

LogScan scan_log(std::span<const std::uint8_t> bytes, bool at_file_start) {
  LogScan scan;
  std::size_t pos = 0;
  if (at_file_start) {
    if (bytes.empty()) {
      scan.tail = LogTail::Incomplete;
      scan.needed = kLogHeaderBytes;
      return scan;
    }
    // Only the bytes present are compared. A short file that matches the magic so far, such as 3
    // bytes, is reported as Incomplete with needed 8, not as NotALog.
    const std::size_t have = std::min(bytes.size(), kLogHeaderBytes);
    if (std::memcmp(bytes.data(), kMagic, have) != 0) {
      scan.tail = LogTail::NotALog;
      scan.problem = "the file does not start with the change log header";
      return scan;
    }
    if (have < kLogHeaderBytes) {
      scan.tail = LogTail::Incomplete;
      scan.needed = kLogHeaderBytes;
      return scan;
    }
    pos = scan.consumed = kLogHeaderBytes;
  }
  while (pos < bytes.size()) {
    const std::size_t left = bytes.size() - pos;
    // Fewer than 12 bytes left means the record header itself is cut. needed stays 0 because the
    // length is unknown.
    if (left < kLogRecordHeaderBytes) {
      scan.tail = LogTail::Incomplete;
      return scan;
    }
    const std::uint8_t* h = bytes.data() + pos;
    const std::size_t length = std::size_t{h[0]} | std::size_t{h[1]} << 8 | std::size_t{h[2]} << 16 | std::size_t{h[3]} << 24;
    // A zero length counts as damage, like an oversize one, so a run of zero bytes is never read
    // as empty records.
    if (length == 0 || length > kMaxLogRecordBytes) {
      scan.tail = LogTail::Corrupt;
      scan.problem = "a record declares " + std::to_string(length) + " bytes";
      return scan;
    }
    // left is at least 12 here, so the subtraction cannot wrap. A declared length of 100 gives
    // needed 112.
    if (length > left - kLogRecordHeaderBytes) {
      scan.tail = LogTail::Incomplete;
      scan.needed = kLogRecordHeaderBytes + length;
      return scan;
    }
    const auto payload = bytes.subspan(pos + kLogRecordHeaderBytes, length);
    const ChangeHash hash = detail::sha256(payload);
    if (std::memcmp(hash.bytes.data(), h + 4, 8) != 0) {
      scan.tail = LogTail::Corrupt;
      scan.problem = "a record fails its checksum";
      return scan;
    }
    if (is_seal(payload)) {
      scan.sealed = true;
    } else if (auto body = detail::decode_change(payload, hash)) {
      scan.changes.emplace_back(std::make_shared<const detail::ChangeBody>(std::move(*body)));
    } else {
      scan.skipped.push_back(body.error());
    }
    pos += kLogRecordHeaderBytes + length;
    // consumed moves only after a whole record has been checked, so on return it marks the next
    // record boundary.
    scan.consumed = pos;
  }
  return scan;
}

}  // namespace kivo::doc
