// The checked socket and descriptor calls: what each reports, and the errors that name the call
// and the address or path.
#include "base/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

#include "base/descriptors.h"
#include "base/host_address.h"
#include "base/shared_memory.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Port and address are both converted to network byte order, as the socket calls expect.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A non-blocking listener on a port the system picks.
UniqueFd listener() {
  UniqueFd fd = *open_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0, "test listener");
  // Port 0 asks the system for a free port, so tests do not collide; port_of_socket finds out
  // which one it was.
  const sockaddr_in address = loopback(0);
  EXPECT_TRUE(bind_socket(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address,
                          "127.0.0.1:0"));
  EXPECT_TRUE(listen_socket(fd.get(), 8, "127.0.0.1:0"));
  return fd;
}

// Works for a connected client too, whose port the system picks when it connects.
uint16_t port_of_socket(int fd) { return port_of(*local_address(fd, "test socket")); }

TEST(Sockets, AClientIsAcceptedAndItsBytesAndCloseAreRead) {
  UniqueFd server = listener();
  // The listener is non-blocking, so an empty queue comes back at once as NoneWaiting, not as an
  // error.
  auto none = accept_client(server.get(), "test listener");
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(none->kind, Accepted::Kind::NoneWaiting);

  UniqueFd client = *open_socket(AF_INET, SOCK_STREAM, 0, "test client");
  const sockaddr_in address = loopback(port_of_socket(server.get()));
  auto connected = start_connect(client.get(), reinterpret_cast<const sockaddr*>(&address),
                                 sizeof address, "test server");
  ASSERT_TRUE(connected) << connected.error().chain();
  // The client socket blocks, so the connect is complete when the call returns; true says that
  // there is nothing left to wait for.
  EXPECT_TRUE(*connected);

  pollfd ready{server.get(), POLLIN, 0};
  // Waits until the connection can be accepted, with a limit so that a fault cannot hang the test.
  // value_or(-1) makes a failed poll differ from the expected 1.
  ASSERT_EQ(poll_for(std::span(&ready, 1), 5s, "wait for the client").value_or(-1), 1);
  auto accepted = accept_client(server.get(), "test listener");
  ASSERT_TRUE(accepted) << accepted.error().chain();
  ASSERT_EQ(accepted->kind, Accepted::Kind::Client);
  // The peer address must be the client's own end, so its port is compared with the one the client
  // socket reports.
  EXPECT_EQ(port_of(accepted->peer), port_of_socket(client.get()));
  EXPECT_TRUE(is_loopback_address(accepted->peer));

  auto sent = send_some(client.get(), "label", "test server");
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(*sent, std::optional<size_t>(5));
  // The close lets the loop below end: after the last byte the receiver gets a count of 0.
  client.reset();
  std::string got;
  char buffer[16];
  // TCP may deliver the five bytes in several pieces, so they are collected until the count is 0.
  // Each answer has two layers: an error, or a value that may be empty when there is nothing to
  // read yet.
  for (;;) {
    auto n = receive_some(accepted->client.get(), buffer, "test client");
    ASSERT_TRUE(n && *n) << "a blocking socket always has an answer";
    if (**n == 0) break;
    got.append(buffer, **n);
  }
  EXPECT_EQ(got, "label");
}

TEST(Sockets, ErrorsNameTheCallAndTheAddress) {
  // Must stay open while the second socket tries the same port, or the bind would succeed.
  UniqueFd taken = listener();
  const uint16_t port = port_of_socket(taken.get());
  const std::string name = "127.0.0.1:" + std::to_string(port);
  UniqueFd second = *open_socket(AF_INET, SOCK_STREAM, 0, name);
  const sockaddr_in address = loopback(port);
  auto bound =
      bind_socket(second.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address, name);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().chain(), "bind " + name + ": Address already in use");

  // Nobody listens on a port just freed: the connect is refused.
  taken.reset();
  UniqueFd client = *open_socket(AF_INET, SOCK_STREAM, 0, name);
  auto connected = start_connect(client.get(), reinterpret_cast<const sockaddr*>(&address),
                                 sizeof address, name);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().chain(), "connect to " + name + ": Connection refused");

  // Names under .invalid are reserved and never resolve. Only the outer message is compared, since
  // the resolver's reason can differ between machines.
  auto resolved = resolve_stream_addresses("name.invalid", "9100", "name.invalid:9100");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), "resolve name.invalid:9100");
}

TEST(Sockets, PollReportsNothingReadyOnceItsTimeIsUp) {
  UniqueFd event = *make_event_fd("test eventfd");
  pollfd fds{event.get(), POLLIN, 0};
  EXPECT_EQ(poll_for(std::span(&fds, 1), 0ms, "poll test eventfd").value_or(-1), 0);
  ASSERT_TRUE(raise_event_fd(event.get(), "test eventfd"));
  // A negative time waits without limit; the event was raised just before, so the poll returns at
  // once with 1.
  EXPECT_EQ(poll_for(std::span(&fds, 1), -1ms, "poll test eventfd").value_or(-1), 1);
  // Draining takes the event's count back to zero, so the next poll finds nothing ready.
  ASSERT_TRUE(drain_event_fd(event.get(), "test eventfd"));
  EXPECT_EQ(poll_for(std::span(&fds, 1), 0ms, "poll test eventfd").value_or(-1), 0);
  // Drained twice: nothing to read is no error.
  EXPECT_TRUE(drain_event_fd(event.get(), "test eventfd"));
}

TEST(Descriptors, FolderNamesLinksAndMoves) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "a.zpl", "^XA");
  fs::create_symlink(dir.path() / "a.zpl", dir.path() / "link.zpl");
  fs::create_directories(dir.path() / "done");
  // Later calls name files relative to this descriptor, so it has to stay open until the end of
  // the test.
  UniqueFd folder = *open_at(AT_FDCWD, dir.path().c_str(), O_RDONLY | O_DIRECTORY, "folder");

  auto names = list_folder_names(folder.get(), "folder");
  ASSERT_TRUE(names) << names.error().chain();
  // A folder is listed in no fixed order. The expected names also show that "." and ".." are left
  // out and that links are kept.
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.zpl", "done", "link.zpl"}));

  // A link is not an error here: the call succeeds with an empty value, so callers must check both
  // layers before they use the descriptor.
  auto link = open_at_unless_link(folder.get(), "link.zpl", O_RDONLY, "link.zpl");
  ASSERT_TRUE(link) << link.error().chain();
  EXPECT_FALSE(link->has_value());
  auto file = open_at_unless_link(folder.get(), "a.zpl", O_RDONLY, "a.zpl");
  ASSERT_TRUE(file && file->has_value());
  char start[2];
  // Offset 1 skips the "^", so the two bytes read are "XA". The buffer has no terminator, hence
  // the explicit length below.
  EXPECT_EQ(read_at(file->value().get(), start, 1, "a.zpl").value_or(0), 2u);
  EXPECT_EQ(std::string(start, 2), "XA");

  // The file is looked up as gone.zpl in the folder; the last argument only supplies the name
  // shown in the error.
  auto missing = open_at(folder.get(), "gone.zpl", O_RDONLY, "/x/gone.zpl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "open /x/gone.zpl: No such file or directory");
  auto moved = rename_at(folder.get(), "gone.zpl", folder.get(), "done/gone.zpl", "/x/gone.zpl",
                         "/x/done/gone.zpl");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().chain(),
            "move /x/gone.zpl to /x/done/gone.zpl: No such file or directory");
  // Both names are relative to their folder descriptor, and the new one may lead into a subfolder.
  EXPECT_TRUE(rename_at(folder.get(), "a.zpl", folder.get(), "done/a.zpl", "a", "done/a"));
  EXPECT_TRUE(fs::exists(dir.path() / "done" / "a.zpl"));
}

// Memory shared with another process: handed over through a socket with a message's bytes, it
// shows what its creator writes later, and the receiver can neither write it, nor make a
// writable mapping of it, nor shrink or grow it under its creator.
TEST(SharedMemory, HandedOverThroughASocketItCanOnlyBeRead) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd ours(ends[0]);
  const UniqueFd theirs(ends[1]);
  Result<SharedMemory> created = SharedMemory::create_sealed(1 << 20, "test memory");
  ASSERT_TRUE(created) << created.error().message();

  Result<std::optional<size_t>> sent =
      send_some_with_descriptor(ours.get(), "hello", created->file(), "test socket");
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(**sent, 5u);
  char message[8] = {};
  UniqueFd passed;
  Result<std::optional<size_t>> got =
      receive_some_with_descriptor(theirs.get(), message, passed, "test socket");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string_view(message, **got), "hello");
  ASSERT_TRUE(passed);
  EXPECT_NE(::fcntl(passed.get(), F_GETFD) & FD_CLOEXEC, 0);

  EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, passed.get(), 0), MAP_FAILED);
  EXPECT_NE(::ftruncate(passed.get(), 4096), 0);
  EXPECT_NE(::ftruncate(passed.get(), 2 << 20), 0);
  const UniqueFd kept(::dup(passed.get()));
  Result<SharedMemory> mapped = SharedMemory::map_for_reading(std::move(passed), "test memory");
  ASSERT_TRUE(mapped) << mapped.error().message();
  ASSERT_EQ(mapped->bytes().size(), size_t{1} << 20);
  const std::string_view text = "written after the hand-over";
  std::ranges::copy(text, created->bytes().begin() + 4096);
  EXPECT_EQ(std::string_view(mapped->bytes().data() + 4096, text.size()), text);
  EXPECT_NE(::mprotect(mapped->bytes().data(), 4096, PROT_READ | PROT_WRITE), 0);

  // A plain message carries nothing.
  ASSERT_TRUE(send_some(ours.get(), "x", "test socket"));
  UniqueFd none;
  ASSERT_TRUE(receive_some_with_descriptor(theirs.get(), message, none, "test socket"));
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace brimtrace
