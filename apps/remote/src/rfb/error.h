#pragma once
// Every failure of the VNC transport: a kind and the text shown to the user.

#include <string>

namespace remote::rfb {

enum class RfbErrorKind {
  InvalidData,        // the server broke the protocol
  Unsupported,        // no security type we can use
  PermissionDenied,   // the server refused us
  PasswordNeeded,     // the server wants VNC Authentication and the caller had no password to give
  PasswordRefused,    // VNC Authentication failed: the password was wrong (or the server gave up on us)
  EndOfStream,        // the connection closed in the middle of a read
  WriteZero,          // the socket took no more bytes
  ConnectionRefused,
  TimedOut,
  WouldBlock,
  Interrupted,
  Other,              // any other system error; the text is the system's description
  Abandoned,          // the session's handle was dropped while the worker waited
};

struct RfbError {
  RfbErrorKind kind = RfbErrorKind::Other;
  std::string text;

  static RfbError invalid_data(std::string text) { return {RfbErrorKind::InvalidData, std::move(text)}; }
  // The kind and system text for an errno value.
  static RfbError from_errno(int error);
  static RfbError end_of_stream() { return {RfbErrorKind::EndOfStream, "failed to fill whole buffer"}; }
  static RfbError write_zero() { return {RfbErrorKind::WriteZero, "failed to write whole buffer"}; }
  static RfbError abandoned() { return {RfbErrorKind::Abandoned, "the session was closed"}; }

  friend bool operator==(const RfbError&, const RfbError&) = default;
};

}  // namespace remote::rfb
