/*
 * Maps a system error number to an RfbErrorKind, leaving each value not listed as Other, and keeps
 * the system's description as the text.
 */
#include "rfb/error.h"

#include <cerrno>

#include "kivo/base/file.h"

namespace remote::rfb {

RfbError RfbError::from_errno(int error) {
  RfbErrorKind kind = RfbErrorKind::Other;
  switch (error) {
    case ECONNREFUSED: kind = RfbErrorKind::ConnectionRefused; break;
    case ETIMEDOUT: kind = RfbErrorKind::TimedOut; break;
    case EAGAIN: kind = RfbErrorKind::WouldBlock; break;
    case EINTR: kind = RfbErrorKind::Interrupted; break;
    default: break;
  }
  return {kind, kivo::errno_text(error)};
}

}  // namespace remote::rfb
