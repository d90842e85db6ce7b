#pragma once
// Real VNC servers for tests, on 127.0.0.1 at a free port: TigerVNC's Xvnc (an X server of
// its own), or x11vnc serving a private Xvfb display. Stopped when dropped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "process.h"
#include "xvfb.h"

namespace remote::test {

class VncServer {
 public:
  // Xvnc with security None, or VNC Authentication with `password` (a file made by vncpasswd).
  static std::optional<VncServer> xvnc(const std::filesystem::path& dir, int width, int height,
                                       const std::optional<std::string>& password = std::nullopt);
  // x11vnc without a password, announcing RFB `version` ("3.3", "3.7", "3.8").
  static std::optional<VncServer> x11vnc(const std::filesystem::path& dir, const std::string& version, int width,
                                         int height);
  VncServer(VncServer&&) = default;
  VncServer& operator=(VncServer&&) = default;
  ~VncServer();

  std::uint16_t port() const { return port_; }
  // The X display the server shows.
  const std::string& display() const { return display_; }
  // Ends the VNC server at once (SIGKILL), as a crash would.
  void kill();

 private:
  VncServer(std::optional<Xvfb> xvfb, Process server, std::string display, std::uint16_t port)
      : xvfb_(std::move(xvfb)), server_(std::move(server)), display_(std::move(display)), port_(port) {}
  std::optional<Xvfb> xvfb_;
  Process server_;
  std::string display_;
  std::uint16_t port_ = 0;
};

}  // namespace remote::test
