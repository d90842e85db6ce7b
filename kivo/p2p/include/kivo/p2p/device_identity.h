#pragma once
// This device's identity: an Ed25519 key pair whose public half is the device's endpoint id.
// The secret stays on this device, in a private state file (never in the synced document
// folder); it is made on first use and never silently replaced, since another device may have
// stored this id in a profile.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "kivo/p2p/endpoint_id.h"

namespace kivo::p2p {

inline constexpr std::size_t kSignatureBytes = 64;
using Signature = std::array<std::uint8_t, kSignatureBytes>;

class DeviceIdentity {
 public:
  // The key of a 32-byte seed (tests, and the file's content).
  static DeviceIdentity from_seed(const std::array<std::uint8_t, 32>& seed);
  // A new random key, held only in memory.
  static DeviceIdentity generate();

  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;
  DeviceIdentity(DeviceIdentity&&) noexcept;
  DeviceIdentity& operator=(DeviceIdentity&&) noexcept;
  ~DeviceIdentity();  // wipes the secret

  const EndpointId& endpoint() const { return endpoint_; }
  // Signs `message`; `context` is prepended so that a signature made for one purpose is never
  // accepted for another.
  Signature sign(std::string_view context, std::span<const std::uint8_t> message) const;

 private:
  DeviceIdentity() = default;
  EndpointId endpoint_;
  std::array<std::uint8_t, 64> secret_{};
};

// Whether `signature` is `signer`'s over `context` + `message`.
bool verify_signature(const EndpointId& signer, std::string_view context, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

// $XDG_STATE_HOME/kivo/device-key (or ~/.local/state/kivo/device-key); nullopt-like error
// text when neither the variable nor a home directory names a place.
[[nodiscard]] std::expected<std::filesystem::path, std::string> default_device_key_path();

// Reads the device key at `path`, creating it (folder 0700, file 0600, written atomically)
// when there is none. A file that exists but is not a device key is an error, never replaced.
[[nodiscard]] std::expected<std::shared_ptr<const DeviceIdentity>, std::string> load_or_create_device_identity(
    const std::filesystem::path& path);

// Reads the device key at `path` without ever creating one.
[[nodiscard]] std::expected<std::shared_ptr<const DeviceIdentity>, std::string> load_device_identity(
    const std::filesystem::path& path);

// This device's endpoint id, made on first use in the default place: what a window shows
// as "this device" and what a user gives to the devices that may reach this one.
[[nodiscard]] std::expected<EndpointId, std::string> this_device_id();

}  // namespace kivo::p2p
