/*
 * Builds the reach configuration from environment variables. A rendezvous address turns the
 * feature on, and optional TURN, STUN, local-address and policy variables fill the ICE settings.
 * resolve_server() and parse_turn_server() turn host:port text into a numeric address with its
 * port, resolving names through getaddrinfo once, at configuration time. Malformed TURN, STUN,
 * address or policy values stop the whole configuration with an error instead of being skipped.
 */
#include "kivo/p2p/reach_config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace kivo::p2p {
namespace {

// An empty variable counts as unset, so KIVO_STUN= behaves as if KIVO_STUN were absent.
std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::expected<IceServer, std::string> resolve_server(std::string_view host_port) {
  std::string_view host;
  std::string_view port;
  // Bracketed form for IPv6: "[::1]:3478" gives host "::1" and port "3478".
  if (host_port.starts_with('[')) {
    const auto close = host_port.find("]:");
    if (close == std::string_view::npos) return std::unexpected("not host:port: " + std::string(host_port));
    host = host_port.substr(1, close - 1);
    port = host_port.substr(close + 2);
  } else {
    // The last colon splits host from port, so "relay:3478" gives "relay" and "3478".
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("not host:port: " + std::string(host_port));
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The port must be all digits, from 1 to 65535; "relay:", "relay:0", "relay:65536" and
  // "relay:80x" are each rejected.
  if (host.empty() || error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return std::unexpected("not host:port: " + std::string(host_port));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Limiting results to datagram sockets keeps getaddrinfo from repeating each address once per
  // socket type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  if (const int rc = ::getaddrinfo(host_text.c_str(), nullptr, &hints, &found); rc != 0) {
    return std::unexpected("cannot resolve " + host_text + ": " + ::gai_strerror(rc));
  }
  // Frees the result list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  const addrinfo* chosen = found;
  // The first IPv4 result is preferred; with none, the first result of any family is used.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      chosen = a;
      break;
    }
  }
  // Sized for the longer IPv6 text, so either family fits.
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = chosen->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
  if (::inet_ntop(chosen->ai_family, raw, text, sizeof text) == nullptr) {
    return std::unexpected("cannot resolve " + host_text);
  }
  // number was checked to be at most 65535, so it fits in 16 bits.
  return IceServer{text, static_cast<std::uint16_t>(number)};
}

std::expected<TurnServer, std::string> parse_turn_server(std::string_view text) {
  // The "turn:" prefix is optional.
  if (text.starts_with("turn:")) text.remove_prefix(5);
  // Splitting at the last '@' and then at the first ':' lets the password contain both characters:
  // "turn:u:p@w:x@relay:3478" gives user "u" and password "p@w:x". The user must not be empty, but
  // the password may be.
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::unexpected(std::string("KIVO_TURN must be user:password@host:port"));
  const std::string_view credentials = text.substr(0, at);
  const auto colon = credentials.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(std::string("KIVO_TURN must be user:password@host:port"));
  }
  auto server = resolve_server(text.substr(at + 1));
  if (!server) return std::unexpected("KIVO_TURN: " + server.error());
  return TurnServer{*server, std::string(credentials.substr(0, colon)), std::string(credentials.substr(colon + 1))};
}

std::expected<std::optional<ReachConfig>, std::string> reach_config_from_environment() {
  const auto rendezvous = variable(kRendezvousVariable);
  // No rendezvous variable means reach is off, which is success with no configuration rather than
  // an error.
  if (!rendezvous) return std::optional<ReachConfig>();
  ReachConfig config;
  auto address = parse_rendezvous_address(*rendezvous);
  if (!address) return std::unexpected(address.error());
  config.rendezvous = *address;
  config.rendezvous.ca_file = variable("KIVO_RENDEZVOUS_CA");
  if (const auto turn = variable("KIVO_TURN")) {
    auto server = parse_turn_server(*turn);
    if (!server) return std::unexpected(server.error());
    config.ice.turn = *server;
    // The TURN server doubles as the STUN server unless KIVO_STUN, read next, overrides it.
    config.ice.stun = server->server;
  }
  if (const auto stun = variable("KIVO_STUN")) {
    auto server = resolve_server(*stun);
    if (!server) return std::unexpected("KIVO_STUN: " + server.error());
    config.ice.stun = *server;
  }
  if (const auto addresses = variable("KIVO_ICE_ADDRESSES")) {
    std::string_view rest = *addresses;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view one = rest.substr(0, comma);
      // in6_addr is large enough for either family's parse result, which is then discarded.
      in6_addr ignored{};
      const std::string text(one);
      // Host names are rejected here. An empty item, as in "a,,b", fails as well, but a trailing
      // comma just ends the list.
      if (::inet_pton(AF_INET, text.c_str(), &ignored) != 1 && ::inet_pton(AF_INET6, text.c_str(), &ignored) != 1) {
        return std::unexpected("KIVO_ICE_ADDRESSES: not a numeric address: " + text);
      }
      config.ice.local_addresses.push_back(text);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const auto policy = variable("KIVO_ICE_POLICY")) {
    if (*policy == "relay") {
      config.ice.relay_only = true;
    } else if (*policy != "all") {
      return std::unexpected("KIVO_ICE_POLICY must be all or relay, not " + *policy);
    }
  }
  // Checked after both variables are read, since relay-only gathering has no path without a TURN
  // server.
  if (config.ice.relay_only && !config.ice.turn) {
    return std::unexpected(std::string("KIVO_ICE_POLICY=relay needs a relay: set KIVO_TURN"));
  }
  return std::optional<ReachConfig>(std::move(config));
}

}  // namespace kivo::p2p
