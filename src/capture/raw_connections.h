#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/unique_fd.h"
#include "capture/job_memory.h"
#include "capture/reading_pool.h"
#include "capture/stop_signal.h"

namespace brimtrace {

// The open client connections of one RAW listener. Capture stop uses it to wake idle connections
// at once, to wait until every open job has been recorded (so that no connection thread outlives
// the event sink it reports to), and to cut off connections that would hold stop up for ever.
class RawConnections : public std::enable_shared_from_this<RawConnections> {
 public:
  // `stop` wakes the listener and idle connections, and its cut-off ends every wait on a
  // printer or lp; `memory` is what all jobs may keep together; `reading` (may be null: jobs are
  // then read where they arrive) reads their pictures.
  RawConnections(std::shared_ptr<const StopSignal> stop, std::shared_ptr<JobMemory> memory,
                 std::shared_ptr<ReadingPool> reading = nullptr);

  // One open connection, owned by its thread. Owns the client socket and the destination socket
  // so that a forced stop never shuts down a descriptor number that was already reused.
  class Connection {
   public:
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    ~Connection();

    int client() const;
    int destination() const;
    void set_destination(UniqueFd destination);
    void close_destination();
    // True once stop has begun: an idle connection then ends instead of waiting for a job.
    bool stopping() const;
    // Readable once stop has begun (stays readable), for poll().
    int stop_fd() const;
    // Readable once the stop grace is over, for poll() and child programs.
    int cut_off_fd() const;
    // Stopped once stop has begun, for work that checks between steps (reading pictures).
    std::stop_token stop_token() const;
    JobMemory& memory() const;
    ReadingPool* reading() const;
    // True when stop shut this connection down before its job ended.
    bool forced() const;

   private:
    friend class RawConnections;
    struct Sockets {
      UniqueFd client;
      UniqueFd destination;
      bool forced = false;
    };
    Connection(std::shared_ptr<RawConnections> owner, std::list<Sockets>::iterator entry)
        : owner_(std::move(owner)), entry_(entry) {}

    std::shared_ptr<RawConnections> owner_;
    std::list<Sockets>::iterator entry_;
  };

  // Registers an accepted client before its thread starts, so that stop counts it.
  Connection add(UniqueFd client);

  // The capture's stop signal: it wakes the listener and every idle connection; connections in
  // a job finish it.
  const StopSignal& stop() const { return *stop_; }
  bool stopping() const { return stop_->requested(); }

  // Once the stop grace is over: shuts down every connection still open (reads end, writes to
  // the printer fail). Returns how many that were.
  size_t cut_off();
  // Once stop has been requested: waits until every connection has ended (cut_off() ends the
  // ones that would not).
  void wait_until_closed();

  size_t open_count() const;
  // Readable after a connection has ended (read it empty with take_freed()), so that a listener
  // that is full can wait for a free slot without polling its socket. -1 if none could be made.
  int freed_fd() const { return freed_.get(); }
  void take_freed() const;

 private:
  void remove(std::list<Connection::Sockets>::iterator entry);

  std::shared_ptr<const StopSignal> stop_;
  std::shared_ptr<JobMemory> memory_;
  std::shared_ptr<ReadingPool> reading_;
  UniqueFd freed_;
  mutable std::mutex mutex_;
  std::condition_variable closed_;
  std::list<Connection::Sockets> open_;
};

}  // namespace brimtrace
