// The privileged helper's work, run in-process on test folders with stand-in CUPS programs.
// Needs root, as the helper does (it hands the spool to another account).
#include "printers/capture_admin.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "standin_programs.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::shell_quote;
using testing::StandInPrograms;
using testing::TempDir;
using testing::write_text;

// The install tests pass this uid straight in as spool owner, and the request tests expect the
// account name "nobody" to resolve to it, so the machine's nobody must be 65534.
constexpr uid_t kNobody = 65534;
constexpr const char* kPhysicalPpd = "*PPD-Adobe: \"4.3\"\n*% End of Office.ppd\n";
// kPhysicalPpd with the two capture lines placed before its closing "*% End" comment; the PPD
// handed to lpadmin must match this byte for byte.
constexpr const char* kCapturePpd =
    "*PPD-Adobe: \"4.3\"\n"
    "*% BrimTrace original-document capture before printer rendering\n"
    "*cupsPreFilter: \"application/pdf 0 brimtrace-capture\"\n"
    "*% End of Office.ppd\n";

// Falls back to group 0 where there is no lp group. Setup and expectations both go through here,
// so they agree on either kind of machine.
gid_t lp_group() {
  const group* lp = ::getgrnam("lp");
  return lp != nullptr ? lp->gr_gid : 0;
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

// A missing path gives nullopt, so comparing a result from before a run with one from after it
// also proves that nothing new was left. lstat reports a symlink itself rather than its target.
// The mask drops the file type but keeps the sticky and set-id bits, which lets a spool compare
// equal to 01770.
std::optional<Owner> owner_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Owner{st.st_uid, st.st_gid, st.st_mode & 07777};
}

// GoogleTest finds this by argument lookup, so a failed comparison shows a readable uid:gid and an
// octal mode.
void PrintTo(const Owner& o, std::ostream* os) {
  *os << o.uid << ":" << o.gid << " " << std::oct << o.mode;
}

TEST(AdminRequest, OnlyValidArgumentsAndCallersPass) {
  struct Case {
    std::vector<std::string> args;
    AdminCaller caller;
    std::string result;  // "install Q owner", "remove" or the error
  };
  // The uid arrives as text, as an environment variable would, so parsing has to turn "65534" into
  // an account itself.
  const AdminCaller pkexec{.pkexec_uid = "65534", .real_uid = 1000};
  // The defaults stand for root running the helper directly. Such a caller has no PKEXEC_UID to
  // name the owner, so install needs the account as an extra argument.
  const AdminCaller root{};
  const AdminCaller odd_uid{.pkexec_uid = "12x", .real_uid = 1000};
  // Set but empty is not the same as unset: this caller is told that '' is no account, while the
  // one below, with no value at all, is told to use pkexec or root.
  const AdminCaller empty_uid{.pkexec_uid = "", .real_uid = 1000};
  const AdminCaller user{.pkexec_uid = std::nullopt, .real_uid = 1000};
  const std::string usage =
      "usage: brimtrace-print-admin install <physical-queue> | remove (root running it directly "
      "adds the spool owner's account: install <queue> <account>)";
  // Both ways of naming the owner end in the same request: "install Office" with PKEXEC_UID 65534
  // and "install Office nobody" from root each give "install Office 65534".
  const Case cases[] = {
      {{"install", "Office"}, pkexec, "install Office 65534"},
      {{"install", "Office", "nobody"}, root, "install Office 65534"},
      {{"remove"}, pkexec, "remove"},
      {{"remove"}, root, "remove"},
      {{}, root, usage},
      {{"remove", "Office"}, root, usage},
      {{"install"}, pkexec, usage},
      {{"uninstall", "Office"}, pkexec, usage},
      {{"install", "Office"}, root, usage},
      // Names CUPS refuses, and the capture queue itself.
      {{"install", "../ppd/x"}, pkexec, "'../ppd/x' is no physical printer queue CUPS allows"},
      {{"install", "a b"}, pkexec, "'a b' is no physical printer queue CUPS allows"},
      {{"install", ""}, pkexec, "'' is no physical printer queue CUPS allows"},
      {{"install", "brimtrace-print"},
       pkexec,
       "'brimtrace-print' is no physical printer queue CUPS allows"},
      // Through pkexec nobody names the owner; polkit's answer must be an account.
      {{"install", "Office", "root"},
       pkexec,
       "the spool owner comes from polkit, not from an argument"},
      {{"install", "Office"}, odd_uid, "PKEXEC_UID '12x' is no account here"},
      {{"install", "Office"}, empty_uid, "PKEXEC_UID '' is no account here"},
      {{"install", "Office", "no-such-account-here"},
       root,
       "the account 'no-such-account-here' does not exist"},
      {{"install", "Office", "nobody"},
       user,
       "run brimtrace-print-admin through pkexec or as root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto request = parse_admin_request(c.args, c.caller);
    // The error may only be read when there is no request. A success starts as an empty string and
    // is filled in by verb below, so an unexpected verb would fail the comparison too.
    std::string result = request ? "" : request.error().message();
    if (request && request->verb == AdminRequest::Verb::Remove) result = "remove";
    if (request && request->verb == AdminRequest::Verb::Install) {
      result = "install " + request->queue + " " + std::to_string(request->owner);
    }
    EXPECT_EQ(result, c.result);
  }
}

// An empty result means the check passed. Otherwise the message names the path at fault, which may
// be the file or the folder above it, since whoever can change the folder can swap the file.
TEST(RootOwned, OnlyWhatNoOtherAccountCanChangePasses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;  // root's, under the sticky /tmp
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path file = dir.path() / "filter";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string result;
  };
  const Case cases[] = {
      {"root's file below sticky /tmp", [] {}, ""},
      {"group-writable file", [&] { fs::permissions(file, fs::perms(0664)); },
       file.string() + " can be changed by an account other than root"},
      {"another account's file", [&] { ASSERT_EQ(::chown(file.c_str(), kNobody, 0), 0); },
       file.string() + " can be changed by an account other than root"},
      {"folder open to all without the sticky bit",
       [&] { fs::permissions(dir.path(), fs::perms(0777)); },
       dir.path().string() + " can be changed by an account other than root"},
      {"another account's folder", [&] { ASSERT_EQ(::chown(dir.path().c_str(), kNobody, 0), 0); },
       dir.path().string() + " can be changed by an account other than root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from a root-owned 0755 folder and a root-owned 0644 file, because the
    // case before may have changed the owner or mode of either.
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    fs::permissions(dir.path(), fs::perms(0755));
    write_text(file, "#!/usr/bin/python3\n");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    fs::permissions(file, fs::perms(0644));
    // An ASSERT inside one of these lambdas only leaves the lambda: the test is marked failed, but
    // the loop goes on to the check.
    c.prepare();
    auto checked = check_root_owned(file);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.result);
  }
}

// The system in small: CUPS's folders below a test folder, lpstat listing "Office", lpadmin
// keeping the PPD it was given (or failing with the status in "lpadmin.status").
class HelperOnTestFolders : public ::testing::Test {
 protected:
  // FailureNamesTheStepAndUndoesTheRun calls this again for each case, so it must work over
  // leftovers: existing folders are accepted, and files and modes are set afresh.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    fs::permissions(root_.path(), fs::perms(0755));
    // The fallback folder "libexec-filter" is left out on purpose. Only the fallback test makes
    // it, so removing "filter" elsewhere leaves the helper no place for the pre-filter.
    for (const char* dir : {"ppd", "filter", "backend", "source"})
      fs::create_directories(root_.path() / dir);
    write_text(paths_.prefilter_source, "#!/usr/bin/python3\n# the package's pre-filter\n");
    // Installing is refused when others can write the source, so the mode is set outright; this
    // also undoes the 0666 that one failure case leaves behind.
    fs::permissions(paths_.prefilter_source, fs::perms(0644));
    // CUPS keeps the PPDs readable by root and lp only.
    const fs::path ppd = paths_.system.cups_ppd_dir / "Office.ppd";
    write_text(ppd, kPhysicalPpd);
    ASSERT_EQ(::chown(ppd.c_str(), 0, lp_group()), 0);
    fs::permissions(ppd, fs::perms(0640));
    write_text(state("queues"), "device for Office: socket://127.0.0.1:9100\n");
    write_text(state("lpadmin.status"), "0");
    // The slash follows the closing quote; the shell joins the quoted folder, the slash and the
    // file name into one word.
    const std::string s = shell_quote(root_.path().string()) + "/";
    programs_.add("lpstat", "/bin/cat " + s + "queues");
    // In the -p call the seventh argument is the PPD's path, and it is copied so the test can read
    // it afterwards. A -x call skips the copy. The exit status comes from the file, whatever the
    // copy did.
    programs_.add("lpadmin", "[ \"$1\" = -p ] && /bin/cp \"$7\" " + s +
                                 "given.ppd\nexit $(/bin/cat " + s + "lpadmin.status)");
  }

  fs::path state(const std::string& name) const { return root_.path() / name; }
  fs::path filter() const { return paths_.system.cups_filter_dir / "brimtrace-capture"; }
  // paths_ names no backend folder; the tests expect the backend beside the filter folder, under
  // the same root.
  fs::path backend() const { return root_.path() / "backend" / "brimtrace"; }
  Result<void> install() {
    return install_capture_printer({.queue = "Office", .owner = kNobody}, paths_);
  }

  // Must stay above paths_, whose initialiser reads it: members are initialised in the order they
  // are declared.
  TempDir root_;
  StandInPrograms programs_;
  AdminPaths paths_{.system = {.capture_spool = root_.path() / "spool",
                               .cups_ppd_dir = root_.path() / "ppd",
                               .cups_filter_dir = root_.path() / "filter",
                               .cups_filter_dir_fallback = root_.path() / "libexec-filter"},
                    .prefilter_source = root_.path() / "source" / "brimtrace-capture"};
};

TEST_F(HelperOnTestFolders, InstallsFromRootOwnedSourcesAndReadsTheClosedPpd) {
  ASSERT_TRUE(install()) << install().error().chain();
  // The queue prints through the capture backend to the physical queue's device.
  EXPECT_EQ(programs_.log().back().substr(0, 68),
            "lpadmin -p BrimTrace-Print -E -v brimtrace:/socket://127.0.0.1:9100 ");
  EXPECT_THAT(programs_.log().back(), ::testing::EndsWith(" -D BrimTrace Print"));
  EXPECT_EQ(read_text(state("given.ppd")), kCapturePpd);
  EXPECT_EQ(read_text(filter()), read_text(paths_.prefilter_source));
  // The source is 0644, so 0755 shows that the installer sets the mode itself and does not carry
  // it over.
  EXPECT_EQ(owner_of(filter()), (Owner{0, 0, 0755}));
  EXPECT_EQ(read_text(backend()), read_text(paths_.prefilter_source));
  // CUPS runs a backend as root only when group and others have no access to it, so a wider mode
  // here would change the account it runs under.
  EXPECT_EQ(owner_of(backend()), (Owner{0, 0, 0700}));
  // The owner and group lp can both write here, others cannot enter, and the sticky bit stops
  // group members from deleting files that are not theirs.
  EXPECT_EQ(owner_of(paths_.system.capture_spool), (Owner{kNobody, lp_group(), 01770}));

  // Repair: an open spool of an earlier version is closed in place, its files kept.
  fs::permissions(paths_.system.capture_spool, fs::perms::all);
  write_text(paths_.system.capture_spool / "17-t-0123.pdf", "%PDF-1.4\n");
  ASSERT_TRUE(install());
  EXPECT_EQ(owner_of(paths_.system.capture_spool), (Owner{kNobody, lp_group(), 01770}));
  EXPECT_EQ(read_text(paths_.system.capture_spool / "17-t-0123.pdf"), "%PDF-1.4\n");
}

TEST_F(HelperOnTestFolders, FallsBackToLibexecFilterFolder) {
  // fs::remove takes only an empty folder, which it still is before the first install.
  fs::remove(paths_.system.cups_filter_dir);
  fs::create_directories(paths_.system.cups_filter_dir_fallback);
  ASSERT_TRUE(install());
  EXPECT_EQ(read_text(paths_.system.cups_filter_dir_fallback / "brimtrace-capture"),
            read_text(paths_.prefilter_source));
}

// A failing step is named, and the machine is left as it was: an earlier filter and spool come
// back as they were, new ones go.
TEST_F(HelperOnTestFolders, FailureNamesTheStepAndUndoesTheRun) {
  const std::string ppd_path = (paths_.system.cups_ppd_dir / "Office.ppd").string();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"printer not listed", [&] { write_text(state("queues"), ""); },
       "find printer 'Office' failed"},
      {"PPD missing", [&] { fs::remove(ppd_path); }, "read the PPD of printer 'Office' failed"},
      {"PPD not UTF-8",
       [&] {
         // Byte DF opens a two-byte UTF-8 sequence, but the "e" after it cannot continue one. The
         // literal is split because "e" is a hex digit and would otherwise be read as part of the
         // escape.
         write_text(ppd_path,
                    "*A: \"Stra\xDF"
                    "e\"\n");
       },
       "read the PPD of printer 'Office' failed"},
      {"source writable by others",
       [&] { fs::permissions(paths_.prefilter_source, fs::perms(0666)); },
       "install the capture pre-filter failed"},
      {"no filter folder", [&] { fs::remove(paths_.system.cups_filter_dir); },
       "install the capture pre-filter failed"},
      {"no backend folder", [&] { fs::remove(root_.path() / "backend"); },
       "install the capture backend failed"},
      {"spool is a file",
       [&] {
         // In the second pass a spool folder is already there and has to go before a file can take
         // its name.
         fs::remove_all(paths_.system.capture_spool);
         write_text(paths_.system.capture_spool, "");
       },
       "create the capture spool failed"},
      {"lpadmin fails", [&] { write_text(state("lpadmin.status"), "1"); },
       "configure the BrimTrace Print queue failed"},
  };
  for (bool earlier : {false, true}) {
    for (const Case& c : cases) {
      // The two folder cases run only in the first pass, as fs::remove throws on a folder that is
      // not empty.
      const std::string name = c.name;
      // Those folders held the earlier programs.
      if (earlier && (name == "no filter folder" || name == "no backend folder")) continue;
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", over an earlier installation" : ""));
      fs::remove_all(paths_.system.capture_spool);
      fs::remove(filter());
      fs::remove(backend());
      // Puts back whatever the last case broke: a deleted PPD or folder, an empty queue list, an
      // open source file or a failing lpadmin.
      SetUp();
      // The old filter mode 0700 and spool mode 0777 differ from the 0755 and 01770 an install
      // sets, so an undo that forgets the modes is noticed.
      if (earlier) {
        write_text(filter(), "old filter");
        fs::permissions(filter(), fs::perms(0700));
        write_text(backend(), "old backend");
        fs::create_directory(paths_.system.capture_spool);
        fs::permissions(paths_.system.capture_spool, fs::perms(0777));
      }
      // Taken before the case is prepared. In the first pass these are nullopt, so the checks
      // below then demand that no filter, backend or spool remains.
      const auto filter_before = owner_of(filter());
      const auto backend_before = owner_of(backend());
      const auto spool_before = owner_of(paths_.system.capture_spool);
      c.prepare();
      auto done = install();
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.message);
      EXPECT_EQ(owner_of(filter()), filter_before);
      EXPECT_EQ(owner_of(backend()), backend_before);
      if (earlier && fs::is_regular_file(filter())) {
        EXPECT_EQ(read_text(filter()), "old filter");
      }
      // That case swaps the spool for a file after the snapshot was taken, so the two cannot
      // match.
      if (std::string(c.name) != "spool is a file") {
        EXPECT_EQ(owner_of(paths_.system.capture_spool), spool_before);
      }
      EXPECT_FALSE(fs::exists(filter().string() + ".tmp"));
    }
  }
}

TEST_F(HelperOnTestFolders, RemovalTakesTheQueueAndFilterAndKeepsTheSpool) {
  ASSERT_TRUE(install());
  write_text(state("queues"),
             "device for Office: socket://127.0.0.1:9100\n"
             "device for BrimTrace-Print: socket://127.0.0.1:9100\n");
  programs_.clear_log();
  ASSERT_TRUE(remove_capture_printer(paths_));
  EXPECT_EQ(programs_.log(), (std::vector<std::string>{"lpstat -v", "lpadmin -x BrimTrace-Print"}));
  EXPECT_FALSE(fs::exists(filter()));
  EXPECT_FALSE(fs::exists(backend()));
  EXPECT_TRUE(fs::is_directory(paths_.system.capture_spool));

  // Nothing listed, nothing installed: removal is done already.
  write_text(state("queues"), "device for Office: socket://127.0.0.1:9100\n");
  programs_.clear_log();
  ASSERT_TRUE(remove_capture_printer(paths_));
  // With the queue not listed, lpadmin must not be called at all, and the missing filter and
  // backend must not count as a failure.
  EXPECT_EQ(programs_.log(), (std::vector<std::string>{"lpstat -v"}));
}

}  // namespace
}  // namespace brimtrace
