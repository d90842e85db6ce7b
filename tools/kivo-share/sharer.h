#pragma once
// The sharing side's sessions: one viewer at a time sees this display and, when its user allows
// it, uses its pointer and keyboard. Each session runs on the thread the share host gave it, with
// a thread reading the viewer's requests and one keeping the channel alive.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kivo/p2p/share_host.h"

namespace kivo_share {

struct ShareOptions {
  std::string display;                      // empty: $DISPLAY
  std::set<kivo::p2p::EndpointId> allowed;  // viewers that need no question
  bool view_only = false;                   // never apply the viewer's input
  double rate = 30;                         // captures a second at most
};

// Asks this device's user whether `viewer` may see (and control) the screen; `gone` turns true
// when the viewer stops waiting. Blocks until an answer.
using AskConsent = std::function<bool(const kivo::p2p::EndpointId& viewer, const std::function<bool()>& gone)>;

class Sharer {
 public:
  Sharer(ShareOptions options, std::shared_ptr<const kivo::p2p::DeviceIdentity> identity, AskConsent ask);

  // Runs one viewer's session to its end (the share host's accept callback).
  void serve(kivo::p2p::IncomingStream incoming);
  // Ends the current session as revoked by this device's user; false when there is none.
  bool revoke();
  // Ends every session because this program quits, and waits (bounded) until they said so.
  void quit();

  struct Session;

 private:
  ShareOptions options_;
  std::shared_ptr<const kivo::p2p::DeviceIdentity> identity_;
  AskConsent ask_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Session> active_;
  bool quitting_ = false;
};

// Prints one line on standard output at once (tests and people read it as it comes).
void say(const std::string& line);

}  // namespace kivo_share
