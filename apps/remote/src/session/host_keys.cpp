/*
 * Applies host-key decisions to the pin store only after checking that the session's recorded
 * observation still matches what was approved. Both functions resolve the store path, then write
 * through ssh::trust_host_key or ssh::forget_host_key, and map each failure to a HostKeyError kind
 * carrying the library's text.
 */
#include "session/host_keys.h"

namespace remote::session {

std::expected<void, HostKeyError> trust_observed_key(const std::optional<ssh::HostKeyCheck>& observation,
                                                     const std::string& host, std::uint16_t port,
                                                     const ssh::HostKeyIdentity& approved) {
  const auto* fresh = observation ? std::get_if<ssh::NeedsTrust>(&*observation) : nullptr;
  // Stale covers three cases: no observation at all, an observation of another kind, and an
  // observed key that differs from the approved one. A key that appeared after the user's review
  // is therefore never pinned.
  if (fresh == nullptr || fresh->observed != approved) return std::unexpected(HostKeyError{HostKeyError::Kind::Stale, {}});
  auto store = ssh::resolve_store_path();
  if (!store) return std::unexpected(HostKeyError{HostKeyError::Kind::StoreUnavailable, std::move(store.error())});
  if (auto trusted = ssh::trust_host_key(*store, host, port, approved); !trusted) {
    return std::unexpected(HostKeyError{HostKeyError::Kind::WriteFailed, std::move(trusted.error())});
  }
  return {};
}

std::expected<bool, HostKeyError> forget_changed_key(const std::optional<ssh::HostKeyCheck>& observation,
                                                     const std::string& host, std::uint16_t port) {
  if (!observation || !std::holds_alternative<ssh::Changed>(*observation)) {
    return std::unexpected(HostKeyError{HostKeyError::Kind::Stale, {}});
  }
  auto store = ssh::resolve_store_path();
  if (!store) return std::unexpected(HostKeyError{HostKeyError::Kind::StoreUnavailable, std::move(store.error())});
  auto removed = ssh::forget_host_key(*store, host, port);
  if (!removed) return std::unexpected(HostKeyError{HostKeyError::Kind::WriteFailed, std::move(removed.error())});
  return *removed;
}

}  // namespace remote::session
