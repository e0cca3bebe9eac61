/*
 * Makes random UUIDs and writes UTC timestamps in two layouts. A UUID takes its 16 bytes from a
 * buffer owned by the calling thread, which is refilled from the kernel when it runs short or when
 * the process turns out to be a forked child. Threads share only the fork counter and the flag
 * that registers its hook once. Both timestamp layouts split the time in the same helper, so they
 * agree on times before 1970 as well.
 */
#include "base/ids.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

namespace brimtrace {

namespace {

void random_bytes(unsigned char* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    // getrandom may give fewer bytes than asked, so the loop asks again for the rest.
    ssize_t n = ::getrandom(out + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No getrandom (very old kernel or seccomp): fall back to the library's device.
      std::random_device device;
      // Continues from `filled`: bytes the kernel already gave are kept.
      for (; filled < size; ++filled) out[filled] = static_cast<unsigned char>(device());
      return;
    }
    filled += static_cast<size_t>(n);
  }
}

// Ids are drawn from a per-thread buffer filled by one getrandom call, not one call per id. A
// forked child must never hand out the bytes its parent also holds: a fork moves the generation
// on, and a buffer from an older generation is dropped.
std::atomic<uint64_t> fork_generation{0};

void take_random(unsigned char* out, size_t size) {
  struct Buffer {
    unsigned char bytes[4096];
    // Starts out as fully used, so a thread's first request fills the buffer.
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  static std::once_flag fork_hook;
  // Registered once, because every pthread_atfork call adds another handler. Only the child
  // handler is set, so the parent's counter stays put and its buffers remain in use.
  std::call_once(fork_hook,
                 [] { ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); }); });
  thread_local Buffer buffer;
  const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  // A child forked at generation 0 inherits a buffer marked 0 but counts 1, so it marks everything
  // used and refills below.
  if (buffer.generation != generation) {
    buffer.used = sizeof buffer.bytes;
    buffer.generation = generation;
  }
  if (size > sizeof buffer.bytes) return random_bytes(out, size);
  // A remainder that is too short is overwritten, not joined with new bytes. UUIDs take 16 bytes
  // each, so one fill serves 256 of them.
  if (sizeof buffer.bytes - buffer.used < size) {
    random_bytes(buffer.bytes, sizeof buffer.bytes);
    buffer.used = 0;
  }
  std::memcpy(out, buffer.bytes + buffer.used, size);
  // Bytes handed out are not kept.
  std::memset(buffer.bytes + buffer.used, 0, size);
  buffer.used += size;
}

struct CivilTime {
  std::tm tm{};
  int64_t nanos = 0;
};

CivilTime split(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 ns, 0 s
  // and -1 ns become -1 s and 999,999,999 ns, which is 23:59:59.999999999 on 31 December 1969.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  CivilTime out;
  std::time_t t = static_cast<std::time_t>(secs);
  ::gmtime_r(&t, &out.tm);
  out.nanos = rem;
  return out;
}

}  // namespace

std::string new_uuid() {
  unsigned char b[16];
  take_random(b, sizeof b);
  // The high half of byte 6 is the version, 4, and the top two bits of byte 8 are the variant,
  // binary 10: 0xFF becomes 0x4F and 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  CivilTime c = split(time);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.tm.tm_year + 1900,
                        c.tm.tm_mon + 1, c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (c.nanos != 0) {
    // The coarsest unit that divides exactly wins: 120,000,000 ns gives ".120", 1,500,000 ns gives
    // ".001500".
    if (c.nanos % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(c.nanos / 1'000'000));
    } else if (c.nanos % 1'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(c.nanos / 1'000));
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now() { return rfc3339(std::chrono::system_clock::now()); }

std::string compact_timestamp(std::chrono::system_clock::time_point time) {
  CivilTime c = split(time);
  char buf[64];
  // Milliseconds are cut, not rounded, so 999,999,999 ns gives .999 and never carries into the
  // seconds.
  int n = std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03lldZ", c.tm.tm_year + 1900,
                        c.tm.tm_mon + 1, c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec,
                        static_cast<long long>(c.nanos / 1'000'000));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace brimtrace
