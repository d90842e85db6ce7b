#pragma once
// The ids automation addresses the saved connections and the live sessions by.

#include <string>

#include "kivo/base/uuid.h"
#include "session/session_set.h"

namespace remote::app {

// "remote.connection:<profile id>".
std::string connection_resource_id(const kivo::Uuid& profile);

// "remote.session:<profile id>" for a profile's first session, as before a profile could have
// several; "remote.session:<profile id>:<session number>" for each further one.
std::string session_resource_id(const session::SessionSet& sessions, session::SessionId id);

// Whether `id` is the profile's first session (its oldest, which the short id names).
bool first_of_profile(const session::SessionSet& sessions, session::SessionId id);

}  // namespace remote::app
