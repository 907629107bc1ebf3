// morvane_com: named server ports, client endpoints and their connections;
// messages queued for the other end until it receives them.
#include <algorithm>
#include <cstring>
#include <optional>

#include "channel.h"
#include "ntddk.h"
#include "nt/iomgr.h"
#include "win32/identity.h"

namespace {

// Two devices carry messages between processes. Opening the server device binds a named port or,
// with a number as the name, accepts a waiting client; opening the client device makes a client
// endpoint. A connect parks its request, records a PENDING_CONNECT and queues a notice at the
// port; the server reads the sender id there and opens it, which links client and connection as
// peers. Sends queue at the peer, and deliver_message pairs queued items with a parked receive.
// Endpoints are reference counted, and spin locks are held singly, except that the cancel lock
// nests inside an endpoint's.
enum : ULONG { kClient = 1, kPort = 2, kConnection = 3 };

constexpr ULONG kTag = 0x6D6F436Du;  // pool tag
constexpr size_t kMaxName = 256;
// Bounds of one endpoint's queue.
constexpr ULONG kMaxQueuedMessages = 65536;
// 64 MiB, or 67108864 bytes. The message count is still needed beside it, because empty messages
// add nothing to the byte total.
constexpr uint64_t kMaxQueuedBytes = 64ull << 20;

struct file_header;

struct request_item {
  LIST_ENTRY links;
  ULONG kind;
  LONG length;
  char* data;
  ULONG64 sender;
  // Bytes already handed out. A message longer than the receiver's buffer stays queued until this
  // reaches length.
  ULONG delivered;
};

struct server_ext {
  KSPIN_LOCK lock;  // connections and pending connects
  LIST_ENTRY connections;
  LIST_ENTRY pending;
  // Guards the ports list alone, so name lookups do not contend with connects and accepts.
  KSPIN_LOCK port_lock;
  LIST_ENTRY ports;
};
struct client_ext {
  KSPIN_LOCK lock;
  LIST_ENTRY clients;
};

struct file_header {
  ULONG type;
  LIST_ENTRY links;
  KSPIN_LOCK lock;
  // The one parked request, a connect or a receive; a second one is refused with
  // STATUS_DEVICE_BUSY. Changed only under lock.
  PIRP waiting;
  LIST_ENTRY queue;
  ULONG queued;
  uint64_t queued_bytes;
  // One reference for the open file object, one for the peer's link to this endpoint, one for each
  // pending connect that names it, and short ones taken by get_peer.
  volatile LONG ref_count;
  UCHAR closing;
  file_header* peer;
  void* owner;  // the extension whose list holds it
  ULONG tag;
  ULONG64 id;  // random, non-zero: what the peer and the accept see
  // Set by the accept and not cleared when the peer leaves, so a client endpoint connects at most
  // once.
  UCHAR connected;
  UCHAR peer_gone;
  HANDLE binder;                 // the process that opened it (port, client) or accepted it (connection)
  CHANNEL_PEER_RECORD who;       // that process's identity (clients and connections)
  CHANNEL_PEER_RECORD peer_who;  // the other end's, from the accept on (kept when it goes)
  USHORT name_length;            // characters
  WCHAR name[kMaxName];
};

// A connect between its request and its accept. It owns a reference to both endpoints, so either
// may close while the record exists. Whoever unlinks it under the server lock becomes its owner
// and must dispose of it.
struct PENDING_CONNECT {
  LIST_ENTRY links;
  PIRP request;
  file_header* client;
  file_header* port;
};

// Named ports are the services' own: only SYSTEM (or the machine itself)
// binds one, so no other process can stand in for a stopped service.
bool may_bind(HANDLE process) {
  auto pid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(process));
  if (pid == vandu::nt::HostProcessId()) return true;
  auto who = vandu::nt::ProcessIdentity(pid);
  // A process whose identity cannot be found is refused.
  return who && who->system;
}

PDEVICE_OBJECT g_server;
PDEVICE_OBJECT g_client;
volatile LONG g_tags;

// Both lists live in the device extensions, so these two accessors work only while the devices
// created by DriverEntry exist.
server_ext* Server() { return static_cast<server_ext*>(g_server->DeviceExtension); }
client_ext* Client() { return static_cast<client_ext*>(g_client->DeviceExtension); }

// Zero is kept out because it means "no such client": accept passes 0 for a number too large to
// hold, and find_pending must then match nothing.
ULONG64 NewId() {
  ULONG64 id = 0;
  while (id == 0)
    if (vandu::nt::GenRandom(reinterpret_cast<PUCHAR>(&id), sizeof id) != STATUS_SUCCESS) id = 0;
  return id;
}

void free_request_item(request_item* item) {
  // Holding a spin lock raises the IRQL to DISPATCH_LEVEL, so callers unlink an item under the
  // lock and free it after letting go.
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    DbgPrint("**********free_request_item cant be call in %d\n", KeGetCurrentIrql());
  }
  // Messages carry passwords and keys: nothing of them stays in freed pool.
  if (item->data) {
    RtlSecureZeroMemory(item->data, static_cast<SIZE_T>(item->length));
    ExFreePoolWithTag(item->data, kTag);
  }
  ExFreePoolWithTag(item, kTag);
}

void free_queue(LIST_ENTRY* queue) {
  while (!IsListEmpty(queue)) free_request_item(CONTAINING_RECORD(RemoveHeadList(queue), request_item, links));
}

// The caller must already keep h alive, by a reference of its own or by holding the lock under
// which h would be unlinked.
void add_ref(file_header* h) {
  LONG n = InterlockedIncrement(&h->ref_count);
  KdPrint(("inc <header:%x> ref_count:%d\n", h->tag, n));
}

void release_ref(file_header* h) {
  LONG n = InterlockedDecrement(&h->ref_count);
  KdPrint(("dec <header:%x> ref_count:%d\n", h->tag, n));
  if (n != 0) return;
  // An endpoint closed through channel_close has left its list by now and has a null owner. For
  // one still listed, the type picks the lock of its list, and owner is read again once that lock
  // is held.
  if (h->owner) {
    KIRQL irql;
    KSPIN_LOCK* lock = h->type == kClient ? &Client()->lock : h->type == kPort ? &Server()->port_lock : &Server()->lock;
    KeAcquireSpinLock(lock, &irql);
    if (h->owner) {
      RemoveEntryList(&h->links);
      h->owner = nullptr;
    }
    KeReleaseSpinLock(lock, irql);
  }
  KdPrint(("------delete <type: %x> <owner %x>:: <file_header: %x>'s tag <%d>\n", h->type, 0u, h->tag, h->tag));
  free_queue(&h->queue);
  ExFreePoolWithTag(h, kTag);
}

// The count starts at 1 for the file object that will hold the endpoint. Until it is listed,
// linked to a peer or given messages, a caller that gives up may free it directly instead of
// calling release_ref.
file_header* new_header(ULONG type) {
  auto* h = static_cast<file_header*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(file_header), kTag));
  if (!h) return nullptr;
  RtlZeroMemory(h, sizeof *h);
  h->type = type;
  InitializeListHead(&h->links);
  InitializeListHead(&h->queue);
  KeInitializeSpinLock(&h->lock);
  h->ref_count = 1;
  h->tag = static_cast<ULONG>(InterlockedIncrement(&g_tags));
  h->id = NewId();
  return h;
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR info = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Takes the endpoint's waiting request unless its cancellation runs; called
// under the endpoint's lock.
PIRP take_waiting(file_header* h) {
  PIRP irp = h->waiting;
  if (!irp) return nullptr;
  KIRQL c;
  IoAcquireCancelSpinLock(&c);
  // IoSetCancelRoutine returns the routine it replaces. Null means cancellation has already
  // claimed the request; waiting then stays set until cancel_request clears it, and the caller
  // must not complete the request.
  PDRIVER_CANCEL r = IoSetCancelRoutine(irp, nullptr);
  IoReleaseCancelSpinLock(c);
  if (!r) return nullptr;  // the cancel routine owns it now
  h->waiting = nullptr;
  return irp;
}

void cancel_request(PDEVICE_OBJECT, PIRP irp);

// Records the request as the endpoint's waiting one, or completes it when
// it was cancelled already. Under the endpoint's lock.
bool start_waiting(file_header* h, PIRP irp) {
  KIRQL c;
  IoAcquireCancelSpinLock(&c);
  // The flag is tested and the routine set under one hold of the cancel lock; otherwise a cancel
  // arriving between the two would find no routine to call and the request would stay parked.
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(c);
    return false;
  }
  // From here on the dispatch routine has to return STATUS_PENDING, and once the locks are dropped
  // another thread may complete the request.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, cancel_request);
  h->waiting = irp;
  IoReleaseCancelSpinLock(c);
  return true;
}

// Searches by endpoint when client is given, otherwise by id. The caller holds the server lock and
// keeps it until the record is unlinked. Reading p->client->id is valid because the record holds a
// reference.
PENDING_CONNECT* find_pending(ULONG64 client_id, file_header* client) {
  server_ext* s = Server();
  for (LIST_ENTRY* e = s->pending.Flink; e != &s->pending; e = e->Flink) {
    auto* p = CONTAINING_RECORD(e, PENDING_CONNECT, links);
    if ((client && p->client == client) || (!client && p->client->id == client_id)) return p;
  }
  return nullptr;
}

// Gives back both references. The record must already be off the pending list, and no spin lock
// may be held, since either release can free an endpoint and take a list lock.
void drop_pending(PENDING_CONNECT* p) {
  release_ref(p->port);
  release_ref(p->client);
  ExFreePoolWithTag(p, kTag);
}

// Satisfies the endpoint's waiting receive from its queue.
void deliver_message(file_header* h) {
  KIRQL irql;
  KeAcquireSpinLock(&h->lock, &irql);
  // A parked connect sits in waiting too, so the control code is checked: a queued message must
  // not complete it.
  if (IsListEmpty(&h->queue) || !h->waiting ||
      IoGetCurrentIrpStackLocation(h->waiting)->Parameters.DeviceIoControl.IoControlCode != CHANNEL_RECEIVE) {
    KeReleaseSpinLock(&h->lock, irql);
    return;
  }
  PIRP irp = take_waiting(h);
  if (!irp) {
    KeReleaseSpinLock(&h->lock, irql);
    return;
  }
  ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
  // The receive fails before anything is dequeued, so the message is there for a later call with a
  // larger buffer.
  if (out < sizeof(CHANNEL_MESSAGE_HEADER)) {
    KeReleaseSpinLock(&h->lock, irql);
    complete(irp, STATUS_BUFFER_OVERFLOW);
    return;
  }
  auto* item = CONTAINING_RECORD(RemoveHeadList(&h->queue), request_item, links);
  ULONG left = static_cast<ULONG>(item->length) - item->delivered;
  // A message may take several receives. With 100 bytes queued and room for 40 after the header,
  // three calls return 40, 40 and 20; each header gives the size of its own piece, not of the
  // whole message.
  ULONG n = std::min<ULONG>(left, out - sizeof(CHANNEL_MESSAGE_HEADER));
  auto* buf = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
  CHANNEL_MESSAGE_HEADER hdr{item->kind, n, n, item->sender};
  std::memcpy(buf, &hdr, sizeof hdr);
  if (n) std::memcpy(buf + sizeof hdr, item->data + item->delivered, n);
  item->delivered += n;
  request_item* finished = nullptr;
  if (item->delivered < static_cast<ULONG>(item->length)) {
    // Back to the head, so the rest goes out before later messages. The queue totals keep counting
    // the full length until the last piece is delivered.
    InsertHeadList(&h->queue, &item->links);
  } else {
    h->queued--;
    h->queued_bytes -= static_cast<uint64_t>(item->length);
    finished = item;
  }
  KeReleaseSpinLock(&h->lock, irql);
  if (finished) free_request_item(finished);
  complete(irp, STATUS_SUCCESS, sizeof hdr + n);
}

// Queues a message at the endpoint; false when its queue is full.
bool enqueue(file_header* h, request_item* item) {
  // The caller holds the endpoint's lock and keeps the item when this returns false. The byte
  // limit itself is allowed: with 67108000 bytes queued, 864 more fit and 865 do not.
  if (h->queued >= kMaxQueuedMessages || h->queued_bytes + static_cast<uint64_t>(item->length) > kMaxQueuedBytes)
    return false;
  InsertTailList(&h->queue, &item->links);
  h->queued++;
  h->queued_bytes += static_cast<uint64_t>(item->length);
  return true;
}

request_item* new_item(ULONG kind, const void* data, ULONG length, ULONG64 sender) {
  auto* item = static_cast<request_item*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(request_item), kTag));
  if (!item) return nullptr;
  RtlZeroMemory(item, sizeof *item);
  item->kind = kind;
  item->length = static_cast<LONG>(length);
  item->sender = sender;
  // An empty message has a null data pointer, which free_request_item and deliver_message both
  // allow for.
  if (length) {
    item->data = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, length, kTag));
    if (!item->data) {
      ExFreePoolWithTag(item, kTag);
      return nullptr;
    }
    std::memcpy(item->data, data, length);
  }
  return item;
}

void cancel_request(PDEVICE_OBJECT, PIRP irp) {
  // Called with the cancel lock held. It must be released before the endpoint's lock is taken,
  // because take_waiting and start_waiting acquire the two in the opposite order.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* h = static_cast<file_header*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
  bool connect = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode == CHANNEL_CONNECT;
  if (h) {
    KIRQL irql;
    KeAcquireSpinLock(&h->lock, &irql);
    if (h->waiting == irp) h->waiting = nullptr;
    KeReleaseSpinLock(&h->lock, irql);
    if (connect) {
      KeAcquireSpinLock(&Server()->lock, &irql);
      PENDING_CONNECT* p = find_pending(0, h);
      // If an accept or a close has already unlinked the record, that side owns it and nothing is
      // dropped here.
      if (p && p->request == irp)
        RemoveEntryList(&p->links);
      else
        p = nullptr;
      KeReleaseSpinLock(&Server()->lock, irql);
      if (p) drop_pending(p);
    }
  }
  complete(irp, STATUS_CANCELLED);
}

// Takes the endpoint's peer with a reference, or null.
file_header* get_peer(file_header* h) {
  KIRQL irql;
  KeAcquireSpinLock(&h->lock, &irql);
  file_header* p = h->peer;
  // The reference is taken under the lock that unlink_peer needs to clear the link, so the peer
  // cannot be freed between the read and the count.
  if (p) add_ref(p);
  KeReleaseSpinLock(&h->lock, irql);
  return p;
}

// Who the process is, taken when its end is made (it may be gone by the
// time the other end asks).
void note_identity(file_header* h, HANDLE process) {
  h->binder = process;
  auto pid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(process));
  // The machine itself (a server in the host) stands as SYSTEM.
  std::optional<vandu::ident::Principal> who;
  if (pid == vandu::nt::HostProcessId()) {
    who.emplace();
    who->user = "SYSTEM";
    who->session = "0";
    who->admin = who->system = true;
  } else {
    who = vandu::nt::ProcessIdentity(pid);
  }
  h->who = CHANNEL_PEER_RECORD{};
  h->who.pid = pid;
  if (!who) return;  // flags 0 and no name: nobody
  h->who.flags = (who->admin ? CHANNEL_PEER_ADMIN : 0) | (who->system ? CHANNEL_PEER_SYSTEM : 0);
  // The record was zeroed above and the copy stops one byte short, so a long name is cut but still
  // terminated.
  std::strncpy(h->who.user, who->user.c_str(), sizeof h->who.user - 1);
  std::strncpy(h->who.session, who->session.c_str(), sizeof h->who.session - 1);
}

// Who is (or was) at the other end of a connection.
NTSTATUS query_peer(file_header* h, PIRP irp) {
  auto& p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  if (p.OutputBufferLength < sizeof(CHANNEL_PEER_RECORD)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
  KIRQL irql;
  KeAcquireSpinLock(&h->lock, &irql);
  // Copied under the lock because accept fills a client's peer_who under it.
  CHANNEL_PEER_RECORD rec = h->peer_who;
  KeReleaseSpinLock(&h->lock, irql);
  // An empty user name means that no accept has happened yet or that the other process could not
  // be identified.
  if (!rec.user[0]) return complete(irp, STATUS_UNSUCCESSFUL);
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &rec, sizeof rec);
  return complete(irp, STATUS_SUCCESS, sizeof rec);
}

NTSTATUS do_send(file_header* h, PIRP irp) {
  auto& p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  file_header* peer = get_peer(h);
  if (!peer) {
    if (h->peer_gone) return complete(irp, STATUS_HANDLES_CLOSED);  // the data would be lost
    // A client that has not been accepted yet: the send succeeds and queues nothing.
    if (h->type == kClient) return complete(irp, STATUS_SUCCESS);
    return complete(irp, STATUS_UNSUCCESSFUL);
  }
  // Empty sends from a client end here, while a connection's are queued and reach the client as a
  // header with no data.
  if (h->type == kClient && (!irp->AssociatedIrp.SystemBuffer || p.InputBufferLength == 0)) {
    release_ref(peer);
    return complete(irp, STATUS_SUCCESS);
  }
  request_item* item = new_item(CHANNEL_KIND_DATA, irp->AssociatedIrp.SystemBuffer, p.InputBufferLength, h->id);
  if (!item) {
    release_ref(peer);
    return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  KIRQL irql;
  KeAcquireSpinLock(&peer->lock, &irql);
  NTSTATUS status = STATUS_SUCCESS;
  // channel_close sets closing under this lock before it empties the queue, so a message is either
  // queued in time to be freed there or refused here.
  if (peer->closing)
    status = STATUS_HANDLES_CLOSED;
  else if (!enqueue(peer, item))
    status = STATUS_INSUFFICIENT_RESOURCES;
  KeReleaseSpinLock(&peer->lock, irql);
  // On success the queue owns the item, and a receive may already have freed it; only a refused
  // one is still ours.
  if (status != STATUS_SUCCESS) free_request_item(item);
  deliver_message(peer);
  deliver_message(h);
  release_ref(peer);
  return complete(irp, status);
}

NTSTATUS do_receive(file_header* h, PIRP irp) {
  KIRQL irql;
  KeAcquireSpinLock(&h->lock, &irql);
  if ((h->type == kClient && (!h->connected || h->peer_gone)) || (h->type == kConnection && h->peer_gone) ||
      h->closing) {
    KeReleaseSpinLock(&h->lock, irql);
    return complete(irp, STATUS_HANDLES_CLOSED);
  }
  if (h->waiting) {
    KeReleaseSpinLock(&h->lock, irql);
    return complete(irp, STATUS_DEVICE_BUSY);
  }
  // The receive is parked even if messages are queued already; deliver_message then completes it
  // at once. STATUS_PENDING remains the right return value, since the request was marked pending.
  bool waits = start_waiting(h, irp);
  KeReleaseSpinLock(&h->lock, irql);
  if (!waits) return complete(irp, STATUS_CANCELLED);
  deliver_message(h);
  // Ports have no peer; they only receive connect notices.
  if (h->type != kPort) {
    if (file_header* peer = get_peer(h)) {
      deliver_message(peer);
      release_ref(peer);
    }
  }
  return STATUS_PENDING;
}

NTSTATUS do_connect(file_header* client, PIRP irp) {
  auto& p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  if (p.InputBufferLength < sizeof(CHANNEL_CONNECT_RECORD)) return complete(irp, STATUS_BUFFER_OVERFLOW);
  auto* rec = static_cast<CHANNEL_CONNECT_RECORD*>(irp->AssociatedIrp.SystemBuffer);
  // Forces a terminator inside the caller's record, so the length count below stops at 255
  // characters at most.
  rec->name[255] = 0;
  size_t len = 0;
  while (rec->name[len]) ++len;
  server_ext* s = Server();
  KIRQL irql;
  file_header* port = nullptr;
  KeAcquireSpinLock(&s->port_lock, &irql);
  for (LIST_ENTRY* e = s->ports.Flink; e != &s->ports; e = e->Flink) {
    auto* h = CONTAINING_RECORD(e, file_header, links);
    // Names match exactly, by length and then by code unit, so case matters.
    if (h->name_length == len && std::memcmp(h->name, rec->name, len * sizeof(WCHAR)) == 0) {
      if (!h->closing) {
        port = h;
        add_ref(port);
      }
      // Names on the list are unique, so a closing port with this name ends the search and the
      // connect fails as if it did not exist.
      break;
    }
  }
  KeReleaseSpinLock(&s->port_lock, irql);
  if (!port) return complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);

  auto* pc = static_cast<PENDING_CONNECT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PENDING_CONNECT), kTag));
  request_item* item = pc ? new_item(CHANNEL_KIND_CONNECT, nullptr, 0, client->id) : nullptr;
  if (!item) {
    if (pc) ExFreePoolWithTag(pc, kTag);
    release_ref(port);
    return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  // With this one and the reference from the lookup above, the record owns a count on both
  // endpoints.
  add_ref(client);
  pc->request = irp;
  pc->client = client;
  pc->port = port;

  KeAcquireSpinLock(&client->lock, &irql);
  bool busy = client->waiting != nullptr;
  bool waits = !busy && start_waiting(client, irp);
  KeReleaseSpinLock(&client->lock, irql);
  // The request was not parked, so everything built so far is undone and the request is completed
  // directly.
  if (!waits) {
    ExFreePoolWithTag(pc, kTag);
    free_request_item(item);
    release_ref(port);
    release_ref(client);
    return complete(irp, busy ? STATUS_DEVICE_BUSY : STATUS_CANCELLED);
  }
  KeAcquireSpinLock(&s->lock, &irql);
  // Listed before the notice is queued: the server may accept as soon as it has read the client's
  // id, and the accept must find this record.
  InsertHeadList(&s->pending, &pc->links);
  KeReleaseSpinLock(&s->lock, irql);

  KeAcquireSpinLock(&port->lock, &irql);
  bool queued = !port->closing && enqueue(port, item);
  KeReleaseSpinLock(&port->lock, irql);
  if (!queued) {
    free_request_item(item);
    // Undo: the connect fails unless its cancellation got there first.
    KeAcquireSpinLock(&s->lock, &irql);
    PENDING_CONNECT* mine = find_pending(0, client);
    if (mine == pc)
      RemoveEntryList(&pc->links);
    else
      mine = nullptr;
    KeReleaseSpinLock(&s->lock, irql);
    if (mine) {
      KeAcquireSpinLock(&client->lock, &irql);
      // Null means the cancel routine is completing the request, so it is not completed a second
      // time here.
      PIRP taken = take_waiting(client);
      KeReleaseSpinLock(&client->lock, irql);
      drop_pending(pc);
      if (taken) complete(taken, STATUS_INSUFFICIENT_RESOURCES);
    }
    // The request was marked pending, so its failure is reported by its completion and not by this
    // return value.
    return STATUS_PENDING;
  }
  deliver_message(port);
  return STATUS_PENDING;
}

NTSTATUS device_control(PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  auto* h = static_cast<file_header*>(sl->FileObject->FsContext);
  ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  if (!h) return complete(irp, STATUS_UNSUCCESSFUL);
  switch (h->type) {
    case kClient:  // client_device_control
      // Only a fresh client may connect. One that was ever connected falls through to
      // STATUS_UNSUCCESSFUL, and its process has to open a new endpoint.
      if (code == CHANNEL_CONNECT && !h->peer && !h->connected && !h->peer_gone) return do_connect(h, irp);
      if (code == CHANNEL_SEND) return do_send(h, irp);
      if (code == CHANNEL_RECEIVE) return do_receive(h, irp);
      if (code == CHANNEL_QUERY_PEER) return query_peer(h, irp);
      return complete(irp, STATUS_UNSUCCESSFUL);
    case kPort:  // port_device_control
      if (code == CHANNEL_RECEIVE) return do_receive(h, irp);
      return complete(irp, STATUS_UNSUCCESSFUL);
    default:  // connection_device_control
      if (!h->peer && !h->peer_gone) return complete(irp, STATUS_UNSUCCESSFUL);
      if (code == CHANNEL_SEND) return do_send(h, irp);
      if (code == CHANNEL_RECEIVE) return do_receive(h, irp);
      if (code == CHANNEL_QUERY_PEER) return query_peer(h, irp);
      return complete(irp, STATUS_UNSUCCESSFUL);
  }
}

// Accepts the pending connect of the client with that id.
NTSTATUS accept(PIRP irp, ULONG64 id) {
  server_ext* s = Server();
  file_header* conn = new_header(kConnection);
  if (!conn) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  PENDING_CONNECT* pc = find_pending(id, nullptr);
  // Only the process that bound the port may accept its clients; knowing a client's id is not
  // enough. A refused attempt leaves the record pending for the rightful server.
  bool allowed = pc && pc->port->binder == PsGetCurrentProcessId();
  if (allowed) RemoveEntryList(&pc->links);
  KeReleaseSpinLock(&s->lock, irql);
  if (!pc || !allowed) {
    ExFreePoolWithTag(conn, kTag);
    // The lock is gone and the record may be freed by now, so pc is tested for null here but not
    // followed.
    return complete(irp, pc ? STATUS_ACCESS_DENIED : STATUS_INVALID_PARAMETER);
  }
  file_header* client = pc->client;  // the record's reference becomes the peer link's
  release_ref(pc->port);
  ExFreePoolWithTag(pc, kTag);

  conn->peer = client;  // linked before the client can see the connection
  conn->owner = s;
  note_identity(conn, PsGetCurrentProcessId());
  conn->peer_who = client->who;
  KeAcquireSpinLock(&client->lock, &irql);
  // The client may have closed or cancelled since its record was unlinked. Taking its parked
  // connect decides the matter: without it there is no one to link to.
  PIRP connect = client->closing ? nullptr : take_waiting(client);
  if (connect) {
    client->connected = 1;
    client->peer = conn;
    client->peer_who = conn->who;
    // Counts the client's link to the connection. The new connection now has two references, this
    // one and its file object's.
    add_ref(conn);
  }
  KeReleaseSpinLock(&client->lock, irql);
  if (!connect) {
    // Returns the reference inherited from the record. The connection is still unlisted and
    // unknown to others, so it is freed directly.
    release_ref(client);
    ExFreePoolWithTag(conn, kTag);
    return complete(irp, STATUS_ADDRESS_CLOSED);
  }
  KeAcquireSpinLock(&s->lock, &irql);
  InsertTailList(&s->connections, &conn->links);
  KeReleaseSpinLock(&s->lock, irql);
  IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = conn;
  // The client's connect finishes only after the connection is listed and attached to the server's
  // file object.
  complete(connect, STATUS_SUCCESS);
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS channel_create(PDEVICE_OBJECT dev, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (dev == g_client) {
    file_header* h = new_header(kClient);
    if (!h) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    note_identity(h, PsGetCurrentProcessId());
    client_ext* c = Client();
    h->owner = c;
    KIRQL irql;
    KeAcquireSpinLock(&c->lock, &irql);
    InsertHeadList(&c->clients, &h->links);
    KeReleaseSpinLock(&c->lock, irql);
    file->FsContext = h;
    return complete(irp, STATUS_SUCCESS);
  }
  if (dev != g_server) return complete(irp, STATUS_UNSUCCESSFUL);
  const WCHAR* name = file->FileName.Buffer;
  size_t len = file->FileName.Length / sizeof(WCHAR);
  if (len && name[0] == u'\\') ++name, --len;
  // Leading decimal digits with a non-zero value: an accept.
  ULONG64 id = 0;
  size_t digits = 0;
  bool overflow = false;
  while (digits < len && name[digits] >= u'0' && name[digits] <= u'9') {
    ULONG64 d = name[digits] - u'0';
    // Tests before multiplying whether id * 10 + d would exceed 18446744073709551615. With id
    // 1844674407370955161, a digit of 5 still fits and 6 overflows. The flag is remembered, so a
    // wrapped number cannot match some other client.
    if (id > (~0ull - d) / 10) overflow = true;
    id = id * 10 + d;
    ++digits;
  }
  // "\123" accepts client 123, and so does "123abc", as only leading digits count. "0" is an
  // ordinary port name, since no client has id 0.
  if (digits && (id != 0 || overflow)) return accept(irp, overflow ? 0 : id);

  if (!may_bind(PsGetCurrentProcessId())) return complete(irp, STATUS_ACCESS_DENIED);
  file_header* port = new_header(kPort);
  if (!port) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  // Longer names are cut to 256 characters. No terminator is stored; name_length carries the size.
  port->name_length = static_cast<USHORT>(std::min(len, kMaxName));
  std::memcpy(port->name, name, port->name_length * sizeof(WCHAR));
  port->binder = PsGetCurrentProcessId();
  server_ext* s = Server();
  KIRQL irql;
  // The duplicate check and the insertion share one hold of the lock, so two processes cannot both
  // bind the same name.
  KeAcquireSpinLock(&s->port_lock, &irql);
  for (LIST_ENTRY* e = s->ports.Flink; e != &s->ports; e = e->Flink) {
    auto* h = CONTAINING_RECORD(e, file_header, links);
    if (h->name_length == port->name_length && std::memcmp(h->name, port->name, h->name_length * 2) == 0) {
      KeReleaseSpinLock(&s->port_lock, irql);
      ExFreePoolWithTag(port, kTag);
      return complete(irp, STATUS_OBJECT_NAME_COLLISION);
    }
  }
  port->owner = s;
  InsertHeadList(&s->ports, &port->links);
  KeReleaseSpinLock(&s->port_lock, irql);
  file->FsContext = port;
  return complete(irp, STATUS_SUCCESS);
}

// The other end of a client or connection learns that its peer left.
void unlink_peer(file_header* h) {
  KIRQL irql;
  KeAcquireSpinLock(&h->lock, &irql);
  file_header* peer = h->peer;
  h->peer = nullptr;
  KeReleaseSpinLock(&h->lock, irql);
  if (!peer) return;
  KeAcquireSpinLock(&peer->lock, &irql);
  peer->peer_gone = 1;
  // If both ends close at once, each has already cleared its own link. Each then sees linked as
  // false and releases only the reference its own link held, so neither count drops twice.
  bool linked = peer->peer == h;
  if (linked) peer->peer = nullptr;
  // No more messages can come from this side, so a parked receive is failed instead of being left
  // to wait.
  PIRP waiting = take_waiting(peer);
  KeReleaseSpinLock(&peer->lock, irql);
  if (waiting) complete(waiting, STATUS_HANDLES_CLOSED);
  if (linked) release_ref(h);  // the peer's link to us
  release_ref(peer);           // our link to the peer
}

void leave_list(file_header* h, KSPIN_LOCK* lock) {
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  // owner doubles as the "is listed" mark. Clearing it under the list's lock keeps release_ref
  // from removing the entry a second time.
  if (h->owner) {
    RemoveEntryList(&h->links);
    h->owner = nullptr;
  }
  KeReleaseSpinLock(lock, irql);
}

NTSTATUS channel_close(PDEVICE_OBJECT, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  auto* h = static_cast<file_header*>(file->FsContext);
  // Cleanup and close both lead here for one file object. The first clears FsContext and does the
  // work, and the second ends at this test.
  if (!h) return complete(irp, STATUS_SUCCESS);
  file->FsContext = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&h->lock, &irql);
  // Set before any teardown, so senders, connects and accepts that take a lock from now on see it
  // and back off.
  h->closing = 1;
  KeReleaseSpinLock(&h->lock, irql);
  server_ext* s = Server();
  if (h->type == kClient) {
    unlink_peer(h);
    leave_list(h, &Client()->lock);
    // A connect of ours still waiting for its accept.
    KeAcquireSpinLock(&s->lock, &irql);
    PENDING_CONNECT* pc = find_pending(0, h);
    if (pc) RemoveEntryList(&pc->links);
    KeReleaseSpinLock(&s->lock, irql);
    if (pc) drop_pending(pc);
  } else if (h->type == kPort) {
    leave_list(h, &s->port_lock);
    // Fails every connect still waiting for this port. The lock is dropped to complete each one,
    // so the search starts again from the head each time.
    for (;;) {
      KeAcquireSpinLock(&s->lock, &irql);
      PENDING_CONNECT* pc = nullptr;
      for (LIST_ENTRY* e = s->pending.Flink; e != &s->pending; e = e->Flink) {
        auto* p = CONTAINING_RECORD(e, PENDING_CONNECT, links);
        if (p->port == h) {
          pc = p;
          break;
        }
      }
      if (pc) RemoveEntryList(&pc->links);
      KeReleaseSpinLock(&s->lock, irql);
      if (!pc) break;
      KeAcquireSpinLock(&pc->client->lock, &irql);
      // The comparison makes sure that only the connect this record stands for is taken, not a
      // later request of the same client.
      PIRP connect = pc->client->waiting == pc->request ? take_waiting(pc->client) : nullptr;
      KeReleaseSpinLock(&pc->client->lock, irql);
      if (connect) complete(connect, STATUS_CANCELLED);
      drop_pending(pc);
    }
  } else {
    unlink_peer(h);
    leave_list(h, &s->lock);
  }
  KeAcquireSpinLock(&h->lock, &irql);
  PIRP waiting = take_waiting(h);
  // The messages move to a local list under the lock and are freed after it is released.
  LIST_ENTRY queue;
  InitializeListHead(&queue);
  while (!IsListEmpty(&h->queue)) InsertTailList(&queue, RemoveHeadList(&h->queue));
  h->queued = 0;
  h->queued_bytes = 0;
  KeReleaseSpinLock(&h->lock, irql);
  if (waiting) complete(waiting, STATUS_HANDLES_CLOSED);
  free_queue(&queue);
  // Gives up the reference from new_header. The endpoint lives on while a sender or a pending
  // record still holds one.
  release_ref(h);
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS channel_dispatch(PDEVICE_OBJECT dev, PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE: return channel_create(dev, irp);
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP: return channel_close(dev, irp);
    case IRP_MJ_DEVICE_CONTROL: return device_control(irp);
    default: return complete(irp, STATUS_SUCCESS);
  }
}

// The strings point at the literals and copy nothing, so a Names on the stack is enough for each
// use.
struct Names {
  UNICODE_STRING server, client, serverLink, clientLink;
  Names() {
    RtlInitUnicodeString(&server, u"\\Device\\Morvane_server");
    RtlInitUnicodeString(&client, u"\\Device\\Morvane_client");
    RtlInitUnicodeString(&serverLink, u"\\DosDevices\\Morvane_server");
    RtlInitUnicodeString(&clientLink, u"\\DosDevices\\Morvane_client");
  }
};

// A link left behind under the same name makes the first attempt fail, so it is deleted and the
// creation tried once more.
NTSTATUS make_link(PUNICODE_STRING link, PUNICODE_STRING target) {
  NTSTATUS s = IoCreateSymbolicLink(link, target);
  if (NT_SUCCESS(s)) return s;
  IoDeleteSymbolicLink(link);
  return IoCreateSymbolicLink(link, target);
}

void channel_unload(PDRIVER_OBJECT) {
  Names n;
  IoDeleteSymbolicLink(&n.serverLink);
  IoDeleteSymbolicLink(&n.clientLink);
  LARGE_INTEGER wait;
  // A negative value is a relative time in units of 100 ns: 50,000,000 units make 5 seconds. With
  // the links already gone, requests under way get this long before the devices are deleted.
  wait.QuadPart = -5LL * 10 * 1000 * 1000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  IoDeleteDevice(g_server);
  IoDeleteDevice(g_client);
  g_server = g_client = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  Names n;
  NTSTATUS s = IoCreateDevice(driver, sizeof(server_ext), &n.server, 0, FILE_DEVICE_SECURE_OPEN, FALSE, &g_server);
  if (!NT_SUCCESS(s)) return s;
  s = IoCreateDevice(driver, sizeof(client_ext), &n.client, 0, FILE_DEVICE_SECURE_OPEN, FALSE, &g_client);
  if (!NT_SUCCESS(s)) {
    IoDeleteDevice(g_server);
    return s;
  }
  // The locks and lists are set up before the links are made, because an open through a link uses
  // them at once.
  server_ext* se = Server();
  KeInitializeSpinLock(&se->lock);
  KeInitializeSpinLock(&se->port_lock);
  InitializeListHead(&se->connections);
  InitializeListHead(&se->pending);
  InitializeListHead(&se->ports);
  KeInitializeSpinLock(&Client()->lock);
  InitializeListHead(&Client()->clients);
  s = make_link(&n.serverLink, &n.server);
  if (NT_SUCCESS(s)) {
    s = make_link(&n.clientLink, &n.client);
    // The second link failed, so the first is removed here; the devices go in the shared failure
    // path below.
    if (!NT_SUCCESS(s)) IoDeleteSymbolicLink(&n.serverLink);
  }
  if (!NT_SUCCESS(s)) {
    IoDeleteDevice(g_server);
    IoDeleteDevice(g_client);
    g_server = g_client = nullptr;
    return s;
  }
  // Each slot gets the same routine, which sorts requests by major function and completes those it
  // does not handle with success.
  for (auto& f : driver->MajorFunction) f = channel_dispatch;
  driver->DriverUnload = channel_unload;
  return STATUS_SUCCESS;
}
