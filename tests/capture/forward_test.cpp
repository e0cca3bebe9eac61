/*
 * Tests both ways a captured job is forwarded: over TCP to a literal socket address, and through
 * the `lp` command to a system print queue. The address tests put a loopback peer at the far end
 * and compare the bytes it received, or the exact error text. The queue tests first point PATH at
 * a folder holding a scripted `lp` or nothing at all, then use the real scheduler where it is
 * available.
 */
#include "capture/forward.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "capture/loopback_peers.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

using testing::cups_missing_reason;
using testing::PrinterQueue;
using testing::RecordingPrinter;
using testing::TempDir;

// The label is 40 bytes, so a smaller size still returns all of it. Each padding byte comes from
// its own position: at 40 it is 280 % 256 = 24. As 7 and 256 share no factor, 256 padding bytes in
// a row hold every byte value, NUL and newline included, so text handling or a small shift would
// show.
std::string job_bytes(size_t size) {
  std::string bytes = "^XA^FO50,50^BCN,100,Y,N,N^FD123456^FS^XZ";
  while (bytes.size() < size) bytes.push_back(static_cast<char>(bytes.size() * 7 % 256));
  return bytes;
}

// A loopback socket bound to a port; listening only when asked.
struct LoopbackSocket {
  UniqueFd fd;
  uint16_t port = 0;
  LoopbackSocket(bool v6, bool listening) {
    fd = UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero in both addresses, so the kernel picks a free one at bind; it can only
    // be read back afterwards.
    sockaddr_in a{};
    sockaddr_in6 a6{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    int bound = v6 ? ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                   : ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Without listen the port stays reserved but refuses connections, which the unreachable case
    // needs.
    if (bound != 0 || (listening && ::listen(fd.get(), 1) != 0)) {
      throw std::runtime_error("loopback socket");
    }
    port = testing::local_port(fd.get());
  }
};

// Blocks until the peer closes. A receive error also ends the loop, leaving a short string for the
// caller's comparison to catch.
std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, n);
  return bytes;
}

TEST(ForwardToAddress, DeliversTheExactBytes) {
  const std::string job = job_bytes(3 * 1024 * 1024);
  RecordingPrinter printer;
  ForwardOutcome outcome = forward_to_address(printer.address(), job);
  EXPECT_TRUE(outcome.forwarded);
  EXPECT_EQ(outcome.error, std::nullopt);
  // A finished forward only means the kernel took the bytes, so wait for the printer to see the
  // close before comparing.
  auto received = printer.wait_closed(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].closed);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(received[0].bytes == job) << "received " << received[0].count << " bytes";
}

TEST(ForwardToAddress, BracketedIPv6Address) {
  LoopbackSocket printer(true, true);
  const std::string job = job_bytes(60 * 1024);  // fits the socket buffers: one thread suffices
  // The listen backlog completes the connection before accept is called, so this thread can
  // connect, write and only then accept.
  auto connection = connect_forward("[::1]:" + std::to_string(printer.port));
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  ASSERT_TRUE(write_forward(connection->get(), job).has_value());
  // The close gives the reader its end of stream; without it read_to_end would block forever.
  connection->reset();
  UniqueFd accepted(::accept(printer.fd.get(), nullptr, nullptr));
  EXPECT_TRUE(read_to_end(accepted.get()) == job);
}

TEST(ForwardToAddress, EmptyJobCountsAsForwardedOnceConnected) {
  RecordingPrinter printer;
  ForwardOutcome outcome = forward_to_address(printer.address(), "");
  EXPECT_TRUE(outcome.forwarded);
  auto received = printer.wait_closed(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].count, 0u);
}

TEST(ForwardToAddress, OnlyLiteralSocketAddressesAreAccepted) {
  // The printer really listens, so a parser that let one of the addresses with its port through
  // could reach it and show up in the final check.
  RecordingPrinter printer;
  const std::string port = std::to_string(printer.port());
  const std::string invalid[] = {
      "localhost:" + port,   // host names are never looked up
      " 127.0.0.1:" + port,  // used exactly as stored, so surrounding space is an error
      "127.0.0.1:" + port + " ",
      "127.0.0.1",  // no port
      "127.0.0.1:",
      "127.0.0.1:65536",
      "127.0.0.1:+80",
      "::1:" + port,  // IPv6 without brackets
      "[::1]",
      "[::1:" + port,
      "[::g]:" + port,
      "[127.0.0.1]:" + port,
      "",
  };
  for (const std::string& address : invalid) {
    SCOPED_TRACE("'" + address + "'");
    ForwardOutcome outcome = forward_to_address(address, "x");
    EXPECT_FALSE(outcome.forwarded);
    EXPECT_EQ(outcome.error, "invalid forward address: invalid socket address syntax");
  }
  EXPECT_TRUE(printer.received().empty());
}

TEST(ForwardToAddress, UnreachablePrinterIsAConnectError) {
  // Kept alive for the whole test so that no other socket can take the port and answer on it.
  LoopbackSocket not_listening(false, false);
  testing::UnansweringListener never_accepting;
  const std::string refused = "127.0.0.1:" + std::to_string(not_listening.port);
  struct Case {
    std::string address;
    std::string error;
    std::string logged;  // the whole story, for the log: which connection failed
  };
  const Case cases[] = {
      {refused, "forward connect failed: Connection refused",
       "forward connect failed: connect to " + refused + ": Connection refused"},
      // The handshake never completes; the connect gives up instead of holding the thread.
      {never_accepting.address(), "forward connect failed: Connection timed out",
       "forward connect failed: connect to " + never_accepting.address() +
           ": Connection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The short limit bounds the case whose handshake never completes; the refused one fails at
    // once.
    ForwardOutcome outcome = forward_to_address(c.address, "x", std::chrono::milliseconds(300));
    EXPECT_FALSE(outcome.forwarded);
    EXPECT_EQ(outcome.error, c.error);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->chain(), c.logged);
  }
}

TEST(ForwardToAddress, PrinterHangingUpMidJobIsAWriteError) {
  RecordingPrinter printer({.close_after = 1000, .keep_bytes = false});
  // Many megabytes, more than the socket buffers hold; a SIGPIPE here would end the test program.
  ForwardOutcome outcome = forward_to_address(printer.address(), job_bytes(32 * 1024 * 1024));
  EXPECT_FALSE(outcome.forwarded);
  // Timing decides the error: a write that meets the reset first reports it, while a later write
  // finds a broken pipe.
  EXPECT_TRUE(outcome.error == "forward write failed: Connection reset by peer" ||
              outcome.error == "forward write failed: Broken pipe")
      << outcome.error.value_or("");
}

// Replaces PATH for one test, so that which `lp` runs is explicit.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  // Empty means PATH was not set at all, which the destructor restores by unsetting it rather than
  // leaving an empty value.
  std::optional<std::string> old_;
};

// The execute bits are needed for the script to be run as a program.
void write_program(const std::filesystem::path& path, const std::string& script) {
  testing::write_text(path, script);
  ::chmod(path.c_str(), 0755);
}

TEST(ForwardToSystemPrinter, MissingLpMeansMissingClientTools) {
  TempDir empty;
  ScopedPath path(empty.path().string());
  ForwardOutcome outcome = forward_to_system_printer("Zebra", "^XA^XZ");
  EXPECT_FALSE(outcome.forwarded);
  EXPECT_EQ(outcome.error, "CUPS client tools are missing; install cups-client");
}

// Stand-in `lp` programs for outcomes a real CUPS cannot be made to produce on demand.
TEST(ForwardToSystemPrinter, OutcomeFollowsLpsExitStatusAndMessage) {
  TempDir bin;
  // Only this folder is searched, so the scripts keep to shell builtins and call cat by its full
  // path.
  ScopedPath path(bin.path().string());
  const auto args_file = bin.path() / "args";
  const auto data_file = bin.path() / "data";
  struct Case {
    std::string script;
    bool forwarded;
    std::optional<std::string> error;
  };
  // The \377 byte is not valid UTF-8 and must come out as U+FFFD, with the surrounding blank space
  // trimmed. Death by a signal counts as a failure with no message. The last script exits with 0
  // but closes its input, so there the failed write decides the outcome.
  const Case cases[] = {
      {"for a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" + args_file.string() +
           "'\n/bin/cat >'" + data_file.string() + "'\n",
       true, std::nullopt},
      {"exit 1\n", false, "CUPS forward failed: "},
      {"printf '\\n  lp: no \\377 way \\n\\n' >&2\nexit 1\n", false,
       "CUPS forward failed: lp: no \xEF\xBF\xBD way"},
      {"kill -KILL $$\n", false, "CUPS forward failed: "},
      {"exec 0<&-\nexit 0\n", false, "forward to CUPS printer failed: Broken pipe"},
  };
  // Larger than a pipe holds by default, so the scripts that never read their input break the
  // write too; for those that fail, the exit status still decides the message.
  const std::string job = job_bytes(1024 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    write_program(bin.path() / "lp", "#!/bin/sh\n" + c.script);
    ForwardOutcome outcome = forward_to_system_printer("Zebra Desk", job);
    EXPECT_EQ(outcome.forwarded, c.forwarded);
    EXPECT_EQ(outcome.error, c.error);
  }
  // Only the first script writes these files, so they still hold its run. One argument per line
  // shows that the queue name with a space arrived whole.
  EXPECT_EQ(testing::read_text(args_file), "-d\nZebra Desk\n-o\nraw\n-t\nBrimTrace Print\n");
  EXPECT_TRUE(testing::read_text(data_file) == job);
}

// The rest runs against the real CUPS scheduler.
class RealCups : public ::testing::Test {
 protected:
  // An empty reason means CUPS is usable. Under CI a missing CUPS fails rather than skips, so
  // these tests cannot drop out unnoticed there. FAIL returns from SetUp, and the test body then
  // does not run.
  void SetUp() override {
    const std::string missing = cups_missing_reason();
    if (missing.empty()) return;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << missing;
    GTEST_SKIP() << missing;
  }
};

TEST_F(RealCups, JobReachesThePrinterThroughTheQueueUnchanged) {
  RecordingPrinter printer;
  PrinterQueue queue(printer);
  ASSERT_TRUE(queue.created());
  const std::string job = job_bytes(256 * 1024);
  ForwardOutcome outcome = forward_to_system_printer(queue.name(), job);
  ASSERT_TRUE(outcome.forwarded) << outcome.error.value_or("");
  // `lp` returns once the job is queued and the scheduler delivers it later, hence the longer
  // wait.
  auto received = printer.wait_closed(1, 60000);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].bytes == job) << "received " << received[0].count << " bytes";
}

TEST_F(RealCups, UnknownQueueShowsWhatLpSaid) {
  ForwardOutcome outcome = forward_to_system_printer("brimtrace-no-such-queue", "^XA^XZ");
  EXPECT_FALSE(outcome.forwarded);
  // Everything after the prefix is the message `lp` itself printed, so this depends on its exact
  // wording.
  EXPECT_EQ(outcome.error, "CUPS forward failed: lp: Error - The printer or class does not exist.");
}

}  // namespace
}  // namespace brimtrace
