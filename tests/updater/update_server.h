#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace brimtrace::testing {

// What the server answers for one path.
struct ServedFile {
  int status = 200;
  std::string body;
  // Sends only this many bytes of the body (while declaring its full length), then closes.
  std::optional<size_t> cut_after{};
};

// A file server on 127.0.0.1 at a port of its own choosing, standing in for the host of the
// update manifest and the update files. Unknown paths get 404. One connection at a time, each
// closed after its answer; stops with the object.
class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void serve(const std::string& path, ServedFile file);
  // Paths of the requests received so far, in order.
  std::vector<std::string> requested() const;

 private:
  void run();
  void answer(int connection);

  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, ServedFile> files_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

}  // namespace brimtrace::testing
