/*
 * Sets up and takes down the capture printer as root: two program files beside CUPS, a spool
 * folder and a queue made with lpadmin. A request is parsed first, which settles the queue and the
 * account that will own the spool. Installing then runs named steps in order; those that change
 * files record in a shared UndoList how to put things back, and the first failure plays that list
 * backwards. Removing has no undo and can be run again after a partial failure, because it skips
 * what is already gone.
 */
#include "printers/capture_admin.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <vector>

#include "base/child_process.h"
#include "base/files.h"
#include "base/log.h"
#include "base/scratch_file.h"
#include "base/text.h"
#include "printers/capture_ppd.h"
#include "printers/cups_admin.h"
#include "printers/discovery.h"
#include "printers/prefilter_text.h"
#include "printers/printer_records.h"

namespace brimtrace {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: brimtrace-print-admin install <physical-queue> | remove "
    "(root running it directly adds the spool owner's account: install <queue> <account>)";

// lpadmin and lpstat talk to the local scheduler; one that never answers must not hold the
// administrator's approval for ever.
constexpr std::chrono::seconds kCupsTimeLimit{60};

// getpwuid_r returns 0 for an unknown account too and only leaves `found` null, so both are
// tested. A failed lookup counts as no account.
bool account_exists(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

std::optional<uid_t> account_named(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

// The whole text must be one decimal number: "1000" is accepted, while "1000x" stops early, "-1"
// has a sign an unsigned type does not take, and a number too large for uid_t is out of range.
std::optional<uid_t> parse_uid(std::string_view text) {
  uid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<void> run_cups_program(const std::string& program, const std::vector<std::string>& args) {
  ChildOptions options{.out = ChildStream::Capture,
                       .err = ChildStream::Capture,
                       .time_limit = kCupsTimeLimit,
                       .environment = kCupsEnvironment};
  auto run = run_child(program, args, options);
  if (!run) return std::unexpected(run.error().described(program));
  // A program that started but failed is told apart from one that could not be run. What it wrote
  // to its error stream is appended, as in "lpadmin exited with status 1: ...".
  if (!run->success()) {
    const std::string said(trim_unicode_space(utf8_lossy(run->err)));
    return fail(program +
                (run->exited ? " exited with status " + std::to_string(run->status)
                             : std::string(" was ended by a signal")) +
                (said.empty() ? "" : ": " + said));
  }
  return {};
}

// What a step changed, to be put back should a later step fail. Run in reverse order; a failure
// while undoing is logged and the rest is still undone.
class UndoList {
 public:
  void add(std::string what, std::function<Result<void>()> undo) {
    steps_.push_back({std::move(what), std::move(undo)});
  }
  void run() {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
      if (auto undone = step->undo(); !undone) log_error("undo " + step->what, undone.error());
    }
    steps_.clear();
  }

 private:
  struct Step {
    std::string what;
    std::function<Result<void>()> undo;
  };
  std::vector<Step> steps_;
};

// A program file put in place with `mode`; whatever was there before comes back on undo.
Result<void> place_program(const fs::path& target, std::string_view bytes, mode_t mode,
                           UndoList& undo) {
  std::optional<std::pair<std::string, mode_t>> before;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the target is refused as not regular
  // instead of having its destination read and later restored.
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(path_text(target) + " is not a regular file");
    before.emplace(TRY(read_file(target)), st.st_mode & 07777);
  }
  TRY(replace_file(target, bytes, mode));
  // Added only once the replacement has succeeded. The lambda keeps copies, since it may run long
  // after this call's arguments are gone.
  undo.add("replace " + path_text(target), [target, before]() -> Result<void> {
    if (before) return replace_file(target, before->first, before->second);
    return remove_file(target);
  });
  return {};
}

// The spool as the pre-filter requires it: a real folder, the owner's, in lp's group, mode 1770.
// An existing folder keeps its files and gets its old owner and mode back on undo.
Result<void> make_spool(const fs::path& spool, uid_t owner, UndoList& undo) {
  const group* lp = ::getgrnam(kCupsFilterUser);
  if (lp == nullptr) return fail("the group " + std::string(kCupsFilterUser) + " does not exist");
  // getgrnam returns shared static storage that a later lookup may overwrite, so the id is copied
  // out at once.
  const gid_t lp_gid = lp->gr_gid;
  struct stat st {};
  if (::lstat(spool.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(path_text(spool) + " is not a folder");
    // Registered before the chown below, so a failure between changing the owner and setting the
    // mode is undone as well.
    undo.add("restore " + path_text(spool), [spool, st]() -> Result<void> {
      if (::chown(spool.c_str(), st.st_uid, st.st_gid) != 0) {
        return std::unexpected(system_error("chown " + path_text(spool), errno));
      }
      return set_mode(spool, st.st_mode & 07777);
    });
  } else if (errno == ENOENT) {
    // Starts closed to everyone but root; lp's group gets in only with the last call, after owner
    // and group are right.
    if (::mkdir(spool.c_str(), 0700) != 0) {
      return std::unexpected(system_error("mkdir " + path_text(spool), errno));
    }
    undo.add("remove " + path_text(spool), [spool]() -> Result<void> {
      // rmdir removes only an empty folder. If files have arrived meanwhile, this undo fails, is
      // logged, and the files stay.
      if (::rmdir(spool.c_str()) != 0)
        return std::unexpected(system_error("rmdir " + path_text(spool), errno));
      return {};
    });
  } else {
    return std::unexpected(system_error("lstat " + path_text(spool), errno));
  }
  // The folder's parent belongs to root, so nobody can swap the folder between these calls.
  if (::chown(spool.c_str(), owner, lp_gid) != 0) {
    return std::unexpected(system_error("chown " + path_text(spool), errno));
  }
  // The sticky bit lets members of lp's group add files but not delete or rename those of others;
  // the owner of the folder still can.
  return set_mode(spool, 01770);
}

Result<fs::path> filter_dir(const SystemPaths& paths) {
  for (const fs::path& candidate : {paths.cups_filter_dir, paths.cups_filter_dir_fallback}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return fail("CUPS filter directory was not found");
}

// CUPS keeps its backends beside its filters.
Result<fs::path> backend_dir(const SystemPaths& paths) {
  for (const fs::path& filters : {paths.cups_filter_dir, paths.cups_filter_dir_fallback}) {
    std::error_code ec;
    if (fs::is_directory(filters.parent_path() / "backend", ec)) {
      return filters.parent_path() / "backend";
    }
  }
  return fail("CUPS backend directory was not found");
}

// Runs one step; its failure is "{step} failed" wrapping the cause.
template <typename F>
Result<void> step(const std::string& name, F&& body) {
  log_info(name);
  // A TRY inside `body` returns from the lambda only, so an early exit there still gets the step's
  // name here.
  auto done = body();
  if (!done) return fail(name + " failed", done.error());
  return {};
}

}  // namespace

Result<AdminRequest> parse_admin_request(std::span<const std::string> args,
                                         const AdminCaller& caller) {
  if (args.size() == 1 && args[0] == "remove") {
    return AdminRequest{.verb = AdminRequest::Verb::Remove};
  }
  if (args.empty() || args[0] != "install" || args.size() < 2 || args.size() > 3) {
    return fail(kUsage);
  }
  AdminRequest request{.verb = AdminRequest::Verb::Install, .queue = args[1]};
  // Refusing the capture queue's own name keeps it from being set up as the printer behind itself.
  if (!is_cups_queue_name(request.queue) || is_capture_queue_name(request.queue)) {
    return fail("'" + utf8_lossy(request.queue) + "' is no physical printer queue CUPS allows");
  }
  if (caller.pkexec_uid) {
    // polkit names the account that asked; nobody may hand the spool to someone else.
    if (args.size() == 3) return fail("the spool owner comes from polkit, not from an argument");
    const std::optional<uid_t> uid = parse_uid(*caller.pkexec_uid);
    if (!uid || !account_exists(*uid)) {
      return fail("PKEXEC_UID '" + utf8_lossy(*caller.pkexec_uid) + "' is no account here");
    }
    request.owner = *uid;
    return request;
  }
  // Without PKEXEC_UID the real user must be root too; an effective uid of 0 alone is not enough.
  // Only this path takes the account as a third argument.
  if (caller.real_uid != 0) return fail("run brimtrace-print-admin through pkexec or as root");
  if (args.size() != 3) return fail(kUsage);
  const std::optional<uid_t> owner = account_named(args[2]);
  if (!owner) return fail("the account '" + utf8_lossy(args[2]) + "' does not exist");
  request.owner = *owner;
  return request;
}

// Checks the file and each folder above it, since whoever can write to a folder can swap what lies
// in it. Links are resolved first and the resolved path is returned; callers should open that one,
// as the path they passed in may still contain links.
Result<fs::path> check_root_owned(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) return fail("resolve " + path_text(path), Error(ec.message()));
  bool leaf = true;
  for (fs::path at = absolute;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0)
      return std::unexpected(system_error("lstat " + path_text(at), errno));
    // In a sticky folder others cannot rename or delete root's entries, so a root-owned folder of
    // mode 1777 passes as an ancestor. The path's last element gets no such exception.
    const bool shared_sticky = !leaf && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if (st.st_uid != 0 || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !shared_sticky)) {
      return fail(path_text(at) + " can be changed by an account other than root");
    }
    leaf = false;
    // The root directory is its own parent, which ends the walk.
    if (at == at.parent_path()) return absolute;
  }
}

Result<void> install_capture_printer(const AdminRequest& request, const AdminPaths& paths) {
  UndoList undo;
  // Wrapped in a lambda so that each TRY leaves to one place, where the undo runs. The first two
  // steps only read, so a wrong queue name or an unreadable PPD changes nothing.
  auto run = [&]() -> Result<void> {
    std::string device_uri;
    TRY(step("find printer '" + request.queue + "'", [&]() -> Result<void> {
      const std::vector<SystemPrinter> printers = TRY(list_linux_printers());
      auto found = std::ranges::find_if(printers, [&](const SystemPrinter& p) {
        return p.name == request.queue && !p.isVirtual;
      });
      if (found == printers.end()) return fail("CUPS does not list it");
      device_uri = found->port;
      return {};
    }));

    std::string ppd;
    TRY(step("read the PPD of printer '" + request.queue + "'", [&]() -> Result<void> {
      ppd = TRY(capture_ppd_text(request.queue, paths.system));
      return {};
    }));

    // Read once in the next step and kept for the backend step, so both installed files hold the
    // same bytes.
    std::string program;
    TRY(step("install the capture pre-filter", [&]() -> Result<void> {
      const fs::path source = TRY(check_root_owned(paths.prefilter_source));
      program = TRY(read_file(source));
      const fs::path dir = TRY(filter_dir(paths.system));
      return place_program(dir / kPrefilterName, program, 0755, undo);
    }));

    // Root's alone (0700), so CUPS runs it as root and it can hand the job to backends that
    // need root (usb, serial); it becomes lp itself for every other one.
    TRY(step("install the capture backend", [&]() -> Result<void> {
      const fs::path dir = TRY(backend_dir(paths.system));
      return place_program(dir / kCaptureBackendName, program, 0700, undo);
    }));

    TRY(step("create the capture spool",
             [&] { return make_spool(paths.system.capture_spool, request.owner, undo); }));

    // Comes last, so the programs and the spool exist before CUPS can send a job to the queue, and
    // a failing lpadmin still has them undone.
    return step("configure the BrimTrace Print queue", [&]() -> Result<void> {
      // Written by root into a file only root can change, and read by lpadmin at once.
      ScratchFile file = TRY(ScratchFile::create("brimtrace-", ".ppd", ppd));
      // "-E" must follow "-p": there it enables the queue and lets it accept jobs, whereas before
      // "-p" it would ask for an encrypted connection. The printer's own address travels behind
      // the backend prefix in the device URI.
      return run_cups_program("lpadmin", {"-p", kCaptureQueueName, "-E", "-v",
                                          std::string(kCaptureBackendPrefix) + device_uri, "-P",
                                          path_text(file.path()), "-D", kCaptureDisplayName});
    });
  };
  auto done = run();
  if (!done) undo.run();
  return done;
}

Result<void> remove_capture_printer(const AdminPaths& paths) {
  // The queue goes first; if that fails, the programs it depends on are left in place.
  TRY(step("remove the BrimTrace Print queue", [&]() -> Result<void> {
    const std::vector<SystemPrinter> printers = TRY(list_linux_printers());
    // lpadmin fails when told to delete a queue that does not exist, so without a virtual printer
    // this step succeeds without calling it.
    if (std::ranges::none_of(printers, [](const SystemPrinter& p) { return p.isVirtual; })) {
      return {};
    }
    return run_cups_program("lpadmin", {"-x", kCaptureQueueName});
  }));
  return step("remove the capture pre-filter and backend", [&]() -> Result<void> {
    // Both possible locations are cleared, not just the first that exists, so programs placed
    // under either are found. The spool folder and its files are not touched.
    for (const fs::path& dir :
         {paths.system.cups_filter_dir, paths.system.cups_filter_dir_fallback}) {
      for (const fs::path& program :
           {dir / kPrefilterName, dir.parent_path() / "backend" / kCaptureBackendName}) {
        struct stat st {};
        if (::lstat(program.c_str(), &st) == 0) TRY(remove_file(program));
      }
    }
    return {};
  });
}

}  // namespace brimtrace
