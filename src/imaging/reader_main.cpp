// The picture reader: reads the pictures of one job after another, sent by capture over its
// standard input, and answers each on its standard output. It runs apart from capture, under
// limits, so that a hostile or broken picture costs at most this process.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/shared_memory.h"
#include "base/sockets.h"
#include "imaging/picture_scan.h"
#include "imaging/reader_protocol.h"

namespace {

using brimtrace::log_warning;

// Sanitizer builds reserve far more address space than any limit that means something.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

constexpr rlim_t kAddressSpace = rlim_t{512} * 1024 * 1024;
// Larger jobs are never sent: capture keeps at most 256 MiB of one.
constexpr uint64_t kLargestJob = uint64_t{512} * 1024 * 1024;

void limit(int resource, rlim_t soft, rlim_t hard, const char* what) {
  const rlimit value{soft, hard};
  if (::setrlimit(resource, &value) != 0) {
    log_warning("picture reader", brimtrace::system_error(std::string("limit ") + what, errno));
  }
}

// Drops what the reader does not need. Each step that the system refuses is logged and the
// others still apply.
void restrict_reader() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    log_warning("picture reader", brimtrace::system_error("set no new privileges", errno));
  }
  if (kLimitAddressSpace) limit(RLIMIT_AS, kAddressSpace, kAddressSpace, "address space");
  limit(RLIMIT_CORE, 0, 0, "core files");
  // No network: a namespace of its own with only a loopback that is down. An account without
  // the right makes one inside a user namespace of its own.
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    log_warning("picture reader", brimtrace::system_error("leave the network", errno));
  }
}

// The reader reads what capture hands it and nothing of the user's: the file system is closed
// to it but for the system's own files (libraries, fonts for PDFs, their configuration) to read,
// and its private temp folder, its working folder. Kernels without Landlock keep the other
// limits.
void close_file_system() {
  const long abi =
      ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {
    log_warning("picture reader", brimtrace::Error("no Landlock: the file system stays open"));
    return;
  }
  constexpr uint64_t kRead =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  uint64_t handled = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                     LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                     LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                     LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                     LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
  if (abi >= 3) handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
  const landlock_ruleset_attr attributes{.handled_access_fs = handled};
  const int ruleset =
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
  if (ruleset < 0) {
    log_warning("picture reader", brimtrace::system_error("create a Landlock ruleset", errno));
    return;
  }
  const auto allow = [&](const char* path, uint64_t access) {
    const int folder = ::open(path, O_PATH | O_CLOEXEC);
    if (folder < 0) return;  // not on this system: nothing to allow
    landlock_path_beneath_attr rule{.allowed_access = access & handled, .parent_fd = folder};
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      log_warning("picture reader", brimtrace::system_error(std::string("allow ") + path, errno));
    }
    ::close(folder);
  };
  for (const char* path : {"/usr", "/lib", "/lib64", "/etc", "/var/cache/fontconfig",
                           "/sys/devices/system/cpu", "/proc/self"}) {
    allow(path, kRead);
  }
  allow(".", handled);
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    log_warning("picture reader", brimtrace::system_error("close the file system", errno));
  }
  ::close(ruleset);
}

// Once started, the reader never opens a connection, starts a program or looks into another
// process: a picture that gets code to run inside it is killed at the first such call. Only on
// x86-64, where the call numbers below are known; other systems keep the other limits.
void forbid_escapes() {
#if defined(__x86_64__)
  static constexpr unsigned kForbidden[] = {
      SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_ptrace, SYS_execve, SYS_execveat,
      // Another process's memory and descriptors: capture's own runs as the same user, and
      // holds the sign-in.
      SYS_process_vm_readv, SYS_process_vm_writev, SYS_pidfd_open, SYS_pidfd_getfd, SYS_kcmp,
      // Landlock before its third version lets it pass
      SYS_truncate};
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      // Another calling convention would bypass the numbers below.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // The x32 numbers are the same calls.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  for (const unsigned call : kForbidden) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    log_warning("picture reader", brimtrace::system_error("install the system call filter", errno));
  }
#endif
}

// The processor time this process has used, in whole seconds rounded up.
rlim_t cpu_seconds_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
}

// Reads a request's header. The memory capture shares with this reader comes attached to the
// header of the first request that uses it: it goes to `shared`, replacing any before it.
// False at the end of input, a failed read, or shared memory that cannot be mapped.
bool read_header(std::string& into, std::optional<brimtrace::SharedMemory>& shared) {
  into.resize(brimtrace::kReaderRequestHeader);
  size_t have = 0;
  while (have < into.size()) {
    brimtrace::UniqueFd passed;
    auto got = brimtrace::receive_some_with_descriptor(STDIN_FILENO, std::span(into).subspan(have),
                                                       passed, "capture's socket");
    if (!got || !*got || **got == 0) return false;
    have += **got;
    if (passed) {
      auto mapped = brimtrace::SharedMemory::map_for_reading(std::move(passed), "job memory");
      if (!mapped) {
        log_warning("picture reader", mapped.error());
        return false;
      }
      shared.emplace(std::move(*mapped));
    }
  }
  return true;
}

// False at the end of input (or a failed read) before `size` bytes came.
bool read_exact(std::string& into, size_t size) {
  into.resize(size);
  size_t have = 0;
  while (have < size) {
    const ssize_t got = ::read(STDIN_FILENO, into.data() + have, size - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

int main() {
  restrict_reader();
  close_file_system();
  forbid_escapes();
  // Every picture allocates canvases of a few hundred KiB, and a job arrives in a buffer of its
  // size: kept in the heap from one to the next, on large pages, instead of mapped and faulted in
  // afresh 4 KiB at a time.
  brimtrace::prepare_heap();
  std::string header;
  std::string job;
  std::string known;
  std::optional<brimtrace::SharedMemory> shared;
  // Kept from job to job: label batches print the same logo over and over. What this reader
  // reads goes back to capture, and what the others read comes with the next job.
  const auto cache = std::make_shared<brimtrace::PictureCache>();
  for (;;) {
    if (!read_header(header, shared)) return 0;  // capture is done
    const brimtrace::ReaderRequest request = brimtrace::parse_reader_request_header(header);
    if (request.job_size > kLargestJob) return 2;
    if (request.known_size > 0) {
      if (!read_exact(known, request.known_size)) return 1;
      std::optional<brimtrace::KnownRecords> records = brimtrace::decode_known_records(known);
      if (!records) return 2;
      if (records->forget_first) cache->clear();
      for (const std::string& record : records->records) {
        std::optional<brimtrace::PictureCache::Learned> picture =
            brimtrace::decode_picture_record(record);
        if (!picture) return 2;
        cache->learn(picture->first, std::move(picture->second));
      }
    }
    std::string_view bytes;
    if (request.place == static_cast<uint32_t>(brimtrace::JobPlace::Shared)) {
      if (!shared || request.job_size > shared->bytes().size()) return 2;
      shared->make_present(request.job_size);
      bytes = std::string_view(shared->bytes().data(), request.job_size);
    } else if (request.place == static_cast<uint32_t>(brimtrace::JobPlace::Socket)) {
      if (!read_exact(job, request.job_size)) return 1;
      bytes = job;
    } else {
      return 2;
    }

    // A job's processor time is bounded too, in case a picture runs away from its budget
    // faster than capture can notice: the system ends the reader then.
    const rlim_t seconds = (request.budget_ms + 999) / 1000 + 2;
    limit(RLIMIT_CPU, cpu_seconds_used() + seconds, RLIM_INFINITY, "processor time");

    brimtrace::PictureOptions options;
    options.budget = std::chrono::milliseconds(request.budget_ms);
    // Capture runs one reader per processor, each reading one picture at a time.
    options.workers = 1;
    options.cache = cache;
    const brimtrace::PictureScan scan = brimtrace::read_picture_barcodes(bytes, options);
    std::vector<std::string> learned;
    for (const brimtrace::PictureCache::Learned& picture : cache->take_stored()) {
      learned.push_back(brimtrace::encode_picture_record(picture.first, picture.second));
    }
    if (!brimtrace::write_all(STDOUT_FILENO, brimtrace::encode_reader_answer(scan, learned),
                              "answer")) {
      return 1;
    }
  }
}
