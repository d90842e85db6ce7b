/*
 * Starts real VNC servers for tests and owns them until dropped. Both factories pick a fresh free
 * TCP port on each of up to five attempts. They keep a server only once it accepts connections on
 * that port, and stop it otherwise. Xvnc gets its X display from start_display_server, while
 * x11vnc is pointed at one Xvfb started beforehand and kept in the returned object. The destructor
 * stops the VNC process before the Xvfb member is destroyed.
 */
#include "vnc_server.h"

#include <signal.h>

#include <chrono>
#include <vector>

namespace remote::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits until `server` accepts connections on `port`; false when it exited first.
bool listening(Process& server, std::uint16_t port) {
  // Stays false when the server exits before it listens: the check then ends the wait at once, so
  // a dead process does not cost the full 20 seconds.
  bool up = false;
  eventually(
      [&] {
        if (!server.running()) return true;
        up = accepts_connections(port);
        return up;
      },
      20s);
  return up;
}

}  // namespace

std::optional<VncServer> VncServer::xvnc(const fs::path& dir, int width, int height,
                                         const std::optional<std::string>& password) {
  const fs::path password_file = dir / "passwd";
  if (password) {
    // vncpasswd -f reads the password on standard input and writes the file's bytes.
    write_file(dir / "password.txt", *password);
    // With sh -c, the first argument after the script becomes $0 and the second $1, so the two
    // paths reach the redirections without being spliced into the script text.
    const auto made = run_output({"sh", "-c", "vncpasswd -f < \"$0\" > \"$1\"", (dir / "password.txt").string(),
                                  password_file.string()},
                                 30s);
    if (!made) return std::nullopt;
  }
  // Each attempt asks for a new port, because another process can take the free one between
  // free_tcp_port and Xvnc binding it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_tcp_port();
    auto started = start_display_server(
        [&](const std::string& display) {
          std::vector<std::string> argv = {"Xvnc", display, "-geometry", std::to_string(width) + "x" + std::to_string(height),
                                           "-depth", "24", "-rfbport", std::to_string(port), "-localhost",
                                           "-interface", "127.0.0.1", "-nolisten", "tcp", "-noreset"};
          if (password) {
            argv.insert(argv.end(), {"-SecurityTypes", "VncAuth", "-PasswordFile", password_file.string()});
          } else {
            argv.insert(argv.end(), {"-SecurityTypes", "None"});
          }
          return argv;
        },
        dir / "xvnc.log");
    // Failing here means no display number worked, which a new port would not change, so this
    // returns at once instead of trying again.
    if (!started) return std::nullopt;
    if (listening(started->first, port)) {
      // No Xvfb: Xvnc is an X server itself, and its display is the one start_display_server
      // returned.
      return VncServer(std::nullopt, std::move(started->first), std::move(started->second), port);
    }
    // Most likely the port was taken in the meantime.
    started->first.stop();
  }
  return std::nullopt;
}

std::optional<VncServer> VncServer::x11vnc(const fs::path& dir, const std::string& version, int width, int height) {
  // One Xvfb serves every attempt; only x11vnc is started again with a new port.
  auto xvfb = Xvfb::start(width, height);
  if (!xvfb) return std::nullopt;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_tcp_port();
    // No cursor drawn into the picture, so the screen holds exactly what the test drew.
    auto server = Process::start({"x11vnc", "-display", xvfb->display(), "-rfbport", std::to_string(port),
                                  "-localhost", "-listen", "127.0.0.1", "-nopw", "-forever", "-shared",
                                  "-rfbversion", version, "-nocursor", "-noxdamage", "-o",
                                  (dir / "x11vnc.log").string()},
                                 {}, fs::path("/dev/null"));
    if (listening(server, port)) {
      // Copied first because the Xvfb is moved into a constructor argument, and the order in which
      // arguments are evaluated is unspecified.
      std::string display = xvfb->display();
      return VncServer(std::move(xvfb), std::move(server), std::move(display), port);
    }
    server.stop();
  }
  return std::nullopt;
}

// Members are destroyed after this body in reverse order, so x11vnc is stopped before its Xvfb
// goes.
VncServer::~VncServer() { server_.stop(); }

void VncServer::kill() {
  // Waiting up to five seconds means that on return the killed process has normally been reaped.
  server_.signal(SIGKILL);
  server_.wait(5s);
}

}  // namespace remote::test
