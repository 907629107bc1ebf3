// Between the host core and its built-in named-object service.
#pragma once
#include <cstddef>
#include <cstdint>

#include "machine/host.h"

namespace vandu::host {

void RegisterNamedObjects();
size_t NamedObjectCount();
// The client's thread ended: the named mutexes it owns are abandoned.
void ThreadGone(const Client& client, uint32_t tid);

}  // namespace vandu::host
