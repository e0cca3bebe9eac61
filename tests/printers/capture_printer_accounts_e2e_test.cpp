// The capture printer as desktop users meet it: the program runs as a normal account (made by
// the test, not in group lp, no sudo), its root steps go through the helper installed
// system-wide and a pkexec that does what polkit does after an approval. Needs root and a running
// cupsd; owns the "BrimTrace-Print" queue, the spool and the helper's system paths while it runs.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "base/child_process.h"
#include "model/json_forms.h"
#include "model/records.h"
#include "printers/capture_admin.h"
#include "printers/cups_admin.h"
#include "real_cups.h"
#include "support/child_host.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::completed;
using testing::HostProcess;
using testing::job_id;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

ChildResult must_run(const std::string& program, const std::vector<std::string>& args,
                     std::optional<std::string_view> input = std::nullopt) {
  auto result = run_child(program, args, {.input = input, .environment = kCupsEnvironment});
  EXPECT_TRUE(result.has_value()) << program << ": " << result.error().error.chain();
  EXPECT_TRUE(result && result->success()) << program << ": " << (result ? result->err : "");
  return result.value_or(ChildResult{});
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};

void PrintTo(const Owner& o, std::ostream* os) {
  *os << o.uid << ":" << o.gid << " " << std::oct << o.mode;
}

Owner owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return Owner{st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A normal account for the length of the test: no home, no login, no extra groups.
class TestAccount {
 public:
  explicit TestAccount(std::string name) : name_(std::move(name)) {
    ChildResult made = must_run("useradd", {"-M", "-s", "/usr/sbin/nologin", name_});
    const passwd* entry = ::getpwnam(name_.c_str());
    if (made.success() && entry != nullptr) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~TestAccount() {
    if (uid_ != 0) must_run("userdel", {name_});
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // `command` run as this account, as its desktop session would.
  std::vector<std::string> as_me(std::vector<std::string> command) const {
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=" + name_, "--regid=" + name_,
                                  "--init-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The helper and the pre-filter at the places the package puts them, copied from the build,
// removed again afterwards.
class SystemWideHelper {
 public:
  SystemWideHelper() {
    for (const char* path : {kInstalledAdminHelper, kInstalledPrefilterSource}) {
      if (fs::exists(path)) {
        error_ = std::string(path) + " exists: is the brimtrace-print package installed?";
        return;
      }
    }
    installed_ = true;
    fs::create_directories(fs::path(kInstalledAdminHelper).parent_path());
    fs::create_directories(fs::path(kInstalledPrefilterSource).parent_path());
    fs::copy_file(BRIMTRACE_ADMIN_HELPER, kInstalledAdminHelper);
    fs::copy_file(BRIMTRACE_PREFILTER_SOURCE, kInstalledPrefilterSource);
    fs::permissions(kInstalledAdminHelper, fs::perms(0755));
    fs::permissions(kInstalledPrefilterSource, fs::perms(0755));
  }
  ~SystemWideHelper() {
    if (!installed_) return;
    fs::remove_all(fs::path(kInstalledAdminHelper).parent_path());
    fs::remove_all(fs::path(kInstalledPrefilterSource).parent_path());
  }
  SystemWideHelper(const SystemWideHelper&) = delete;
  SystemWideHelper& operator=(const SystemWideHelper&) = delete;
  const std::string& error() const { return error_; }

 private:
  bool installed_ = false;
  std::string error_;
};

// Everything in `folder`, by name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// The spool's finished copies (no partial ones), by name.
std::vector<fs::path> copies_in(const fs::path& spool) {
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(spool)) {
    if (entry.is_regular_file() && !entry.path().string().ends_with(".part")) {
      copies.push_back(entry.path());
    }
  }
  std::ranges::sort(copies);
  return copies;
}

class DesktopAccountsEndToEnd : public testing::RealCupsCaptureTest {
 protected:
  DesktopAccountsEndToEnd() : RealCupsCaptureTest("prn-acct") {}

  void SetUp() override {
    RealCupsCaptureTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(system_helper_.error(), "");
    ASSERT_NE(owner_.uid(), 0u);
    ASSERT_NE(other_.uid(), 0u);
    // The stand-in pkexec, setuid root as the real one, in a folder only root may change.
    fs::permissions(bin_.path(), fs::perms(0755));
    fs::copy_file(BRIMTRACE_PKEXEC_STANDIN, bin_.path() / "pkexec");
    ASSERT_EQ(::chmod((bin_.path() / "pkexec").c_str(), 04755), 0);
    // The owner's own folders: data and temporary files.
    for (const fs::path& dir : {home_.path(), home_.path() / "tmp"}) {
      fs::create_directories(dir);
      ASSERT_EQ(::chown(dir.c_str(), owner_.uid(), owner_.gid()), 0);
    }
    const fs::path data_dir = home_.path() / "xdg" / "com.quarrytide.brimtrace-print";
    fs::create_directories(data_dir);
    AppConfig config = make_default_config();
    config.listenAddr = "127.0.0.1:0";  // never the shared 9100
    write_text(data_dir / "config.json", pretty(to_json(config)));
    ASSERT_EQ(must_run("chown", {"-R", owner_.name(), (home_.path() / "xdg").string()}).status, 0);
  }

  // The program as the owner runs `command`; its reply ("ok" value or "error" text).
  std::string as_owner(const std::string& command, const ordered_json& args) {
    HostProcess host(owner_.as_me({BRIMTRACE_HEADLESS}),
                     {{"PATH", bin_.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                      {"XDG_DATA_HOME", (home_.path() / "xdg").string()},
                      {"HOME", home_.path().string()},
                      {"TMPDIR", (home_.path() / "tmp").string()},
                      {"DISPLAY", ""},
                      {"WAYLAND_DISPLAY", ""}});
    ordered_json request{{"id", 1}, {"cmd", command}, {"args", args}};
    host.send(compact(request) + "\n");
    auto reply = host.read_line(120000);
    EXPECT_TRUE(reply.has_value()) << host.error_output();
    if (!reply) return "";
    ordered_json answer = ordered_json::parse(*reply);
    return answer.contains("ok") ? compact(answer["ok"]) : answer["error"].get<std::string>();
  }

  // Files the owner's processes leave in /tmp while the prompt is open: the stand-in pkexec
  // overwrites them, and none of it may reach what root installs.
  void plant_in_tmp() {
    for (const char* name : {"brimtrace-capture-planted.py", "brimtrace-planted.ppd"}) {
      const fs::path planted = fs::path("/tmp") / (std::string(name) + std::to_string(::getpid()));
      write_text(planted, "planted\n");
      ASSERT_EQ(::chown(planted.c_str(), owner_.uid(), owner_.gid()), 0);
      planted_.push_back(planted);
    }
  }

  // `account` prints `input` with lp and `lp_args`; the job, once CUPS completed it.
  std::string print_as(const TestAccount& account, const std::vector<std::string>& lp_args,
                       std::string_view input) {
    std::vector<std::string> command{"lp", "-d", kCaptureQueueName};
    command.insert(command.end(), lp_args.begin(), lp_args.end());
    std::vector<std::string> args = account.as_me(command);
    const std::string program = args.front();
    args.erase(args.begin());
    ChildResult printed = must_run(program, args, input);
    const std::string id = job_id(printed.out);
    EXPECT_TRUE(completed(id)) << printed.out << printed.err << "; see /var/log/cups/error_log";
    return id;
  }

  std::vector<std::string> pkexec_log() const {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(bin_.path() / "pkexec.log")
                              ? read_text(bin_.path() / "pkexec.log")
                              : std::string());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void TearDown() override {
    for (const fs::path& planted : planted_) fs::remove(planted);
  }

  SystemWideHelper system_helper_;
  TestAccount owner_{"btp-own-" + std::to_string(::getpid())};
  TestAccount other_{"btp-oth-" + std::to_string(::getpid())};
  TempDir bin_;
  TempDir home_;
  std::vector<fs::path> planted_;
  const std::string ready_ =
      compact(to_json(VirtualPrinterStatus{.installed = true, .detail = kReadyDetail}));
  const std::string not_installed_ =
      compact(to_json(VirtualPrinterStatus{.installed = false, .detail = kNotInstalledDetail}));
};

TEST_F(DesktopAccountsEndToEnd, InstallRepairAndRemovalAsADesktopAccount) {
  // CUPS keeps the physical queue's PPD from the account that installs.
  EXPECT_EQ(owner_of("/etc/cups/ppd/" + physical + ".ppd"),
            (Owner{0, getgrnam("lp")->gr_gid, 0640}));
  plant_in_tmp();

  for (int run = 1; run <= 2; ++run) {  // the second run is a repair
    SCOPED_TRACE(run == 1 ? "install" : "repair");
    ASSERT_EQ(as_owner("install_virtual_printer", {{"targetPrinter", physical}}), ready_);
    const std::string asked = "pkexec " + std::string(kInstalledAdminHelper) + " install " +
                              physical + " (uid " + std::to_string(owner_.uid()) + ")";
    EXPECT_EQ(pkexec_log().size(), static_cast<size_t>(run));
    EXPECT_EQ(pkexec_log().back(), asked);
    // What root installed came from root's own copies; the planted files were meddled with.
    EXPECT_EQ(read_text(planted_.front()), "MEDDLED\n");
    EXPECT_EQ(read_text(SystemPaths{}.cups_filter_dir / "brimtrace-capture"),
              read_text(BRIMTRACE_PREFILTER_SOURCE));
    EXPECT_EQ(owner_of(SystemPaths{}.cups_filter_dir / "brimtrace-capture"), (Owner{0, 0, 0755}));
    EXPECT_EQ(read_text("/usr/lib/cups/backend/brimtrace"), read_text(BRIMTRACE_PREFILTER_SOURCE));
    EXPECT_EQ(owner_of("/usr/lib/cups/backend/brimtrace"), (Owner{0, 0, 0700}));
    const std::string ppd = read_text("/etc/cups/ppd/BrimTrace-Print.ppd");
    EXPECT_NE(ppd.find("*cupsPreFilter: \"application/pdf 0 brimtrace-capture\""),
              std::string::npos);
    EXPECT_EQ(ppd.find("MEDDLED"), std::string::npos);
    EXPECT_EQ(owner_of(SystemPaths{}.capture_spool),
              (Owner{owner_.uid(), getgrnam("lp")->gr_gid, 01770}));
  }

  EXPECT_EQ(as_owner("remove_virtual_printer", ordered_json::object()), not_installed_);
  EXPECT_FALSE(fs::exists(SystemPaths{}.cups_filter_dir / "brimtrace-capture"));
  EXPECT_FALSE(fs::exists("/usr/lib/cups/backend/brimtrace"));
  EXPECT_EQ(pkexec_log().back(), "pkexec " + std::string(kInstalledAdminHelper) + " remove (uid " +
                                     std::to_string(owner_.uid()) + ")");
}

// Label software prints ZPL raw: no filter runs, and the capture backend keeps the copy.
TEST_F(DesktopAccountsEndToEnd, RawJobIsCapturedByteExactAndPrintedOnce) {
  ASSERT_EQ(as_owner("install_virtual_printer", {{"targetPrinter", physical}}), ready_);
  const std::string zpl =
      "^XA\n^FO50,50^BY2^BCN,100,Y,N,N^FD0123456789^FS\n^FO50,200^A0N,30,30^FDÄ raw "
      "label^FS\n^XZ\n";
  print_as(owner_, {"-o", "raw", "-t", "raw label"}, zpl);
  auto received = sink.wait_closed(1, 60000);
  ASSERT_EQ(received.size(), 1u) << "the physical printer received nothing";
  EXPECT_EQ(received[0].bytes, zpl);
  const auto copies = copies_in(SystemPaths{}.capture_spool);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                               std::regex("[0-9]+-raw-label-[0-9a-f]{32}\\.zpl")))
      << copies[0];
  EXPECT_EQ(read_text(copies[0]), zpl);
  EXPECT_EQ(sink.received().size(), 1u) << "the job was printed more than once";
}

// Another account's document prints as before but is no scan of the owner's and leaves nothing
// in the owner's spool; the owner's text job is captured as the PDF CUPS made of it, which is a
// file the spool watcher takes.
TEST_F(DesktopAccountsEndToEnd, OnlyTheOwnersPrintsAreCapturedWithTheTypeTheWatcherTakes) {
  ASSERT_EQ(as_owner("install_virtual_printer", {{"targetPrinter", physical}}), ready_);
  const fs::path spool = SystemPaths{}.capture_spool;

  print_as(other_, {"-t", "other account"}, testing::tiny_pdf());
  auto received = sink.wait_closed(1, 120000);
  ASSERT_EQ(received.size(), 1u) << "the other account's job did not print";
  EXPECT_NE(received[0].bytes.find("^XA"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(spool)) << "the other account's job left something in the spool: "
                                   << ::testing::PrintToString(names_in(spool));

  print_as(owner_, {"-t", "packing notes"}, "Order 42\nShip today\n");
  const auto copies = copies_in(spool);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                               std::regex("[0-9]+-packing-notes-[0-9a-f]{32}\\.pdf")))
      << copies[0];
  EXPECT_TRUE(read_text(copies[0]).starts_with("%PDF-"));
}

}  // namespace
}  // namespace brimtrace
