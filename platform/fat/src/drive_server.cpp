// The registration point of the drive server that the file-system driver calls.
#include "fat/drive_server.h"

#include <atomic>

namespace vandu::fat {
namespace {

std::atomic<const DriveServer*> g_server{nullptr};

}  // namespace

const DriveServer* RegisteredDriveServer() { return g_server.load(std::memory_order_acquire); }

void RegisterDriveServer(const DriveServer* server) { g_server.store(server, std::memory_order_release); }

}  // namespace vandu::fat
