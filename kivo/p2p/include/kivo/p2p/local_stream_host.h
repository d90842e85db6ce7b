#pragma once
// The backend that reaches a local stream host: a program on this machine that plays the part of
// a device, serving the device-stream protocol (stream_wire.h) on a Unix socket. Each stream is
// one connection, run by a thread of its own.

#include <filesystem>
#include <memory>

#include "kivo/p2p/device_stream_service.h"

namespace kivo::p2p {

std::unique_ptr<DeviceStreamBackend> local_stream_host_backend(std::filesystem::path socket, EventPort events);

}  // namespace kivo::p2p
