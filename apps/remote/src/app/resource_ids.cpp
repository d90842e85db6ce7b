#include "app/resource_ids.h"

#include <algorithm>

#include "app/access_ids.h"

namespace remote::app {

// A connection's resource has the id of its row in the window.
std::string connection_resource_id(const kivo::Uuid& profile) { return element::connection(profile); }

bool first_of_profile(const session::SessionSet& sessions, session::SessionId id) {
  const auto* session = sessions.find(id);
  if (session == nullptr) return false;
  // The oldest: moving tabs around does not rename a session.
  const auto ids = sessions.sessions_of(session->profile);
  return !ids.empty() && *std::min_element(ids.begin(), ids.end()) == id;
}

std::string session_resource_id(const session::SessionSet& sessions, session::SessionId id) {
  const auto* session = sessions.find(id);
  if (session == nullptr) return {};
  const std::string base = "remote.session:" + session->profile.to_string();
  return first_of_profile(sessions, id) ? base : base + ":" + std::to_string(id);
}

}  // namespace remote::app
