/*
 * Keeps the open client connections in one list behind a mutex, shared by the connection threads,
 * the listener and capture stop. add() enters a client and returns a handle to its entry;
 * destroying that handle closes the sockets, erases the entry and wakes both wait_until_closed()
 * and a listener polling the freed event. cut_off() only shuts sockets down and leaves removal to
 * the handles, so a forced stop calls it first and waits afterwards.
 */
#include "capture/raw_connections.h"

#include <sys/socket.h>

#include "base/descriptors.h"
#include "base/log.h"

namespace brimtrace {

namespace {

constexpr std::string_view kFreedName = "the connection-ended eventfd";

// Without it a full listener falls back to retrying at intervals: worth a warning, not a stop.
UniqueFd make_freed_event() {
  auto event = make_event_fd(kFreedName);
  if (!event) {
    log_warning("RAW listener", event.error());
    return UniqueFd();
  }
  return std::move(*event);
}

}  // namespace

RawConnections::RawConnections(std::shared_ptr<const StopSignal> stop,
                               std::shared_ptr<JobMemory> memory,
                               std::shared_ptr<ReadingPool> reading)
    : stop_(std::move(stop)),
      memory_(std::move(memory)),
      reading_(std::move(reading)),
      freed_(make_freed_event()) {}

void RawConnections::take_freed() const {
  if (auto drained = drain_event_fd(freed_.get(), kFreedName); !drained) {
    log_warning("RAW listener", drained.error());
  }
}

RawConnections::Connection RawConnections::add(UniqueFd client) {
  std::lock_guard lock(mutex_);
  open_.push_back(Connection::Sockets{std::move(client), UniqueFd(), false});
  // The handle shares ownership of this object, which must therefore already be held by a
  // shared_ptr. Its list iterator stays valid while other entries come and go.
  return Connection(shared_from_this(), std::prev(open_.end()));
}

size_t RawConnections::cut_off() {
  std::lock_guard lock(mutex_);
  const size_t forced = open_.size();
  // shutdown() only wakes the connection's own thread, which records what it has and closes;
  // a failure would mean the socket is gone already, which ends that thread too.
  for (Connection::Sockets& sockets : open_) {
    sockets.forced = true;
    if (sockets.client) ::shutdown(sockets.client.get(), SHUT_RDWR);
    if (sockets.destination) ::shutdown(sockets.destination.get(), SHUT_RDWR);
  }
  return forced;
}

void RawConnections::wait_until_closed() {
  std::unique_lock lock(mutex_);
  // Returns at once when nothing is open; otherwise the condition is checked again under the lock
  // at each wake-up.
  closed_.wait(lock, [&] { return open_.empty(); });
}

size_t RawConnections::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void RawConnections::remove(std::list<Connection::Sockets>::iterator entry) {
  // Until the erase below, the emptied entry still counts as open, so wait_until_closed() cannot
  // return before the sockets are closed.
  Connection::Sockets sockets;
  {
    std::lock_guard lock(mutex_);
    sockets = std::move(*entry);
  }
  // Closed outside the lock; the entry no longer names them, so a forced stop cannot reach them.
  sockets.client.reset();
  sockets.destination.reset();
  {
    std::lock_guard lock(mutex_);
    open_.erase(entry);
  }
  closed_.notify_all();
  // Raised after the erase, so that a woken listener sees the free slot: with 8 of 8 taken,
  // open_count() already gives 7.
  if (freed_) {
    if (auto raised = raise_event_fd(freed_.get(), kFreedName); !raised) {
      log_warning("RAW listener", raised.error());
    }
  }
}

RawConnections::Connection::Connection(Connection&& other) noexcept
    : owner_(std::move(other.owner_)), entry_(other.entry_) {}

RawConnections::Connection::~Connection() {
  // A moved-from handle has no owner, so each entry is removed once.
  if (owner_) owner_->remove(entry_);
}

// Needs no lock, unlike destination(): the client socket stays in place from add() until the
// handle is destroyed.
int RawConnections::Connection::client() const { return entry_->client.get(); }

int RawConnections::Connection::destination() const {
  std::lock_guard lock(owner_->mutex_);
  return entry_->destination.get();
}

void RawConnections::Connection::set_destination(UniqueFd destination) {
  std::lock_guard lock(owner_->mutex_);
  entry_->destination = std::move(destination);
}

void RawConnections::Connection::close_destination() {
  // Outlives the lock's block, so the descriptor closes after the mutex is released.
  UniqueFd closing;
  {
    std::lock_guard lock(owner_->mutex_);
    closing = std::move(entry_->destination);
  }
}

bool RawConnections::Connection::stopping() const { return owner_->stopping(); }
int RawConnections::Connection::stop_fd() const { return owner_->stop().fd(); }
int RawConnections::Connection::cut_off_fd() const { return owner_->stop().cut_off_fd(); }
std::stop_token RawConnections::Connection::stop_token() const { return owner_->stop().token(); }
JobMemory& RawConnections::Connection::memory() const { return *owner_->memory_; }
ReadingPool* RawConnections::Connection::reading() const { return owner_->reading_.get(); }

bool RawConnections::Connection::forced() const {
  std::lock_guard lock(owner_->mutex_);
  return entry_->forced;
}

}  // namespace brimtrace
