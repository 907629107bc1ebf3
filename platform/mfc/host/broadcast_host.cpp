// Host module: carries window-message broadcasts between the machine's
// processes (see broadcast_wire.h).
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "broadcast_wire.h"
#include "machine/host.h"
#include "win32/hostcall.h"

namespace {

using namespace vandu;

// Relays each broadcast to the other listening clients and holds the sender's call until they have
// dealt with it. OnSend queues the message per listener and records who owes an acknowledgement;
// Feed answers a listener's held kNext with its oldest message. The listener's following kNext
// carries that id back, and the last one owed releases the sender with the number reached. All of
// this state is shared under g_m, which Acknowledge and Feed expect to be held already.
struct Message {
  uint64_t id;
  std::string body;  // as kNext answers it
};

struct Listener {
  std::deque<Message> queue;
  host::CallPtr waiting;  // a kNext held until a message comes
};

struct Pending {
  host::CallPtr sender;
  std::set<uint64_t> outstanding;  // listeners that have not acknowledged
  // Does not shrink with outstanding, so listeners that later leave or lose the message still
  // count in the sender's answer.
  uint32_t reached = 0;
};

std::mutex g_m;
std::map<uint64_t, Listener> g_listeners;
std::map<uint64_t, Pending> g_pending;
// Starts at 1 because an ack of 0 in kNext means there is nothing to acknowledge.
uint64_t g_nextId = 1;

// Under g_m. Replies to the sender once nobody owes an acknowledgement.
void Acknowledge(uint64_t id, uint64_t client) {
  auto it = g_pending.find(id);
  if (it == g_pending.end()) return;
  it->second.outstanding.erase(client);
  if (!it->second.outstanding.empty()) return;
  wire::Writer w;
  w.U32(it->second.reached);
  it->second.sender->Reply(ERROR_SUCCESS, w.str());
  g_pending.erase(it);
}

// Under g_m: hands the listener its next message when it waits for one.
void Feed(Listener& l) {
  if (!l.waiting || l.queue.empty()) return;
  Message m = std::move(l.queue.front());
  l.queue.pop_front();
  wire::Writer w;
  w.U64(m.id).Raw(m.body.data(), m.body.size());
  // The held call is taken out before the reply, as it can be answered only once; later messages
  // stay queued until the next kNext.
  host::CallPtr call = std::move(l.waiting);
  l.waiting.reset();
  call->Reply(ERROR_SUCCESS, w.str());
}

void OnSend(const host::CallPtr& call) {
  wire::Reader r(call->body());
  const uint32_t msg = r.U32();
  const uint64_t wParam = r.U64(), lParam = r.U64();
  const uint8_t hasRecord = r.U8();
  const std::string record = r.Str();
  const uint32_t timeout = r.U32();
  if (!r.ok() || !r.done() || hasRecord > 1 || record.size() > bcastwire::kMaxRecord || (!hasRecord && !record.empty()))
    return call->Reply(ERROR_INVALID_PARAMETER);
  if (hasRecord) {  // a record begins with its own size
    wire::Reader size(record);
    // A record of 12 bytes, for example, must start with the 32-bit value 12.
    if (record.size() < 4 || size.U32() != record.size()) return call->Reply(ERROR_INVALID_PARAMETER);
  }
  wire::Writer body;
  body.U32(msg).U64(wParam).U64(lParam).U8(hasRecord).Str(record).U32(timeout);
  std::lock_guard g(g_m);
  const uint64_t id = g_nextId++;
  Pending p;
  p.sender = call;
  for (auto& [client, l] : g_listeners) {
    if (client == call->client().id) continue;  // the sender's own windows heard it already
    if (l.queue.size() >= bcastwire::kMaxQueued) {
      // A listener that no longer reads loses its oldest message.
      const uint64_t old = l.queue.front().id;
      l.queue.pop_front();
      // Counts as acknowledged, or the old message's sender would wait for a listener that can no
      // longer receive it.
      Acknowledge(old, client);
    }
    l.queue.push_back({id, body.str()});
    p.outstanding.insert(client);
    ++p.reached;
  }
  const uint32_t reached = p.reached;
  // With no other listener no acknowledgement would ever come, so the sender is answered at once
  // with 0.
  if (p.outstanding.empty()) {
    wire::Writer w;
    w.U32(reached);
    return call->Reply(ERROR_SUCCESS, w.str());
  }
  g_pending.emplace(id, std::move(p));
  for (auto& [client, l] : g_listeners) Feed(l);
}

void Handle(const host::CallPtr& call) {
  const uint64_t client = call->client().id;
  switch (call->op()) {
    case bcastwire::kListen: {
      std::lock_guard g(g_m);
      // Indexing creates the entry if it is new; a repeated kListen keeps the queue and any held
      // call.
      g_listeners[client];
      return call->Reply(ERROR_SUCCESS);
    }
    case bcastwire::kNext: {
      wire::Reader r(call->body());
      const uint64_t ack = r.U64();
      if (!r.ok() || !r.done()) return call->Reply(ERROR_INVALID_PARAMETER);
      std::lock_guard g(g_m);
      auto it = g_listeners.find(client);
      if (it == g_listeners.end()) return call->Reply(ERROR_INVALID_FUNCTION);
      if (ack) Acknowledge(ack, client);
      // A client has one held kNext at most, so a newer one ends the older.
      if (it->second.waiting) it->second.waiting->Reply(ERROR_OPERATION_ABORTED);
      it->second.waiting = call;
      Feed(it->second);
      return;
    }
    case bcastwire::kSend: return OnSend(call);
    default: return call->Reply(ERROR_INVALID_FUNCTION);
  }
}

void Gone(const host::Client& c) {
  std::lock_guard g(g_m);
  auto it = g_listeners.find(c.id);
  if (it == g_listeners.end()) return;
  g_listeners.erase(it);
  // The ids are collected first because Acknowledge may erase from g_pending, which would
  // invalidate the iterator of a loop running over it.
  std::vector<uint64_t> ids;
  for (auto& [id, p] : g_pending)
    if (p.outstanding.count(c.id)) ids.push_back(id);
  for (uint64_t id : ids) Acknowledge(id, c.id);
}

void Start() {
  host::RegisterHandler(bcastwire::kFirst, bcastwire::kLast, Handle);
  host::OnClientGone(Gone);
}

void Stop() {
  std::lock_guard g(g_m);
  g_listeners.clear();
  g_pending.clear();
}

}  // namespace

VANDU_HOST_MODULE(window_broadcasts, Start, Stop);
