// Broadcasts that reach the top-level windows of the machine's other
// processes through the machine host.
#pragma once
#include <atomic>
#include <functional>

#include "win32/user.h"

namespace vandu {
// Starts, once per process, the thread that hears other processes'
// broadcasts; called when a top-level window is made. Nothing happens while
// no machine host runs (it is tried again with the next window).
void ListenForBroadcasts();
// Sends a broadcast to the other processes and waits until their windows
// have handled it, at most timeoutMs (INFINITE: until they have).
void BroadcastToMachine(UINT msg, WPARAM wParam, LPARAM lParam, UINT timeoutMs);
// Sends a message to every top-level window of this process, each with the
// time-out (sent_messages.cpp).
void SendToLocalTopLevel(UINT msg, WPARAM wParam, LPARAM lParam, UINT timeoutMs);
// Wakes the calling thread's wait below, from any thread.
std::function<void()> ThreadWaker();
// Waits until `done` holds, at most timeoutMs, serving the messages other
// threads send to this one meanwhile (as a sender of a message does).
bool WaitServingSent(const std::atomic<bool>& done, UINT timeoutMs);
}  // namespace vandu
