#include "printers/virtual_printer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/descriptors.h"
#include "core/commands.h"
#include "standin_programs.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::shell_quote;
using testing::StandInPrograms;
using testing::TempDir;
using testing::write_text;
using Log = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kOffice = "device for Office: socket://10.0.0.50:9100\n";
constexpr const char* kCaptureQueue = "device for BrimTrace-Print: socket://10.0.0.50:9100\n";
constexpr const char* kEnabled =
    "printer BrimTrace-Print is idle.  enabled since Mon 14 Dec 2026\n";
constexpr const char* kAccepting = "BrimTrace-Print accepting requests since Mon 14 Dec 2026\n";

// Who runs the tests installs the capture printer and owns its spool.
std::string current_user() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : std::to_string(::geteuid());
}

// A small model of CUPS and polkit made of stand-in programs over a state folder: lpstat lists
// the "queues" file, the helper edits it, and pkexec runs the helper unless the prompt is
// refused (a shell pattern over its arguments, kept in a file the tests set).
class CupsModel : public ::testing::Test {
 protected:
  CupsModel() {
    for (const char* dir : {"tmp", "ppd", "filter"}) fs::create_directories(root_.path() / dir);
    write_text(state("queues"), kOffice);
    write_text(paths_.cups_ppd_dir / "Office.ppd", "*PPD-Adobe: \"4.3\"\n*% End of Office.ppd\n");
    answer_state(kEnabled, 0, kAccepting, 0);
    helper_says("");
    refuse("");

    const std::string s = shell_quote(root_.path().string()) + "/";
    programs_.add("lpstat",
                  "case \"$1\" in\n"
                  "  -v) /bin/cat " +
                      s +
                      "queues\n"
                      "      [ -e " +
                      s +
                      "vanish-after-v ] && /bin/rm \"$0\"; exit 0;;\n"
                      "  -p) /bin/cat " +
                      s + "p.out; [ -e " + s +
                      "vanish-after-p ] && /bin/rm \"$0\"\n"
                      "      exit $(/bin/cat " +
                      s +
                      "p.status);;\n"
                      "  -a) /bin/cat " +
                      s + "a.out; exit $(/bin/cat " + s +
                      "a.status);;\n"
                      "esac\nexit 2");
    // The helper as the program sees it: it prints its failure (the "helper-says" file) on
    // standard output, or adds or removes the capture queue.
    programs_.add("brimtrace-print-admin",
                  "said=$(/bin/cat " + s +
                      "helper-says)\n"
                      "if [ -n \"$said\" ]; then printf '%s\\n' \"$said\"; exit 1; fi\n"
                      "/bin/grep -v '^device for BrimTrace-Print: ' " +
                      s + "queues > " + s + "queues.new; /bin/mv " + s + "queues.new " + s +
                      "queues\n"
                      "[ \"$1\" = install ] && printf '%s' " +
                      shell_quote(kCaptureQueue) + " >> " + s + "queues\nexit 0");
    add_pkexec();
  }

  fs::path state(const std::string& name) const { return root_.path() / name; }

  void add_pkexec() {
    const std::string s = shell_quote(root_.path().string()) + "/";
    programs_.add("pkexec", "p=$(/bin/cat " + s +
                                "refuse)\n"
                                "if [ -n \"$p\" ]; then case \"$*\" in $p) exit 126;; esac; fi\n"
                                "exec \"$@\"");
  }
  void helper_says(const std::string& line) { write_text(state("helper-says"), line); }
  void refuse(const std::string& pattern) { write_text(state("refuse"), pattern); }
  void answer_state(const std::string& p_out, int p_status, const std::string& a_out,
                    int a_status) {
    write_text(state("p.out"), p_out);
    write_text(state("p.status"), std::to_string(p_status));
    write_text(state("a.out"), a_out);
    write_text(state("a.status"), std::to_string(a_status));
  }
  bool temp_folder_empty() const { return fs::is_empty(root_.path() / "tmp"); }

  // Log lines with the stand-ins' folder shown as BIN/.
  Log log() const {
    const std::string bin = programs_.bin().string() + "/";
    Log lines = programs_.log();
    for (std::string& line : lines) {
      for (size_t at; (at = line.find(bin)) != std::string::npos;)
        line.replace(at, bin.size(), "BIN/");
    }
    return lines;
  }

  // What installing for "Office" runs, through pkexec as a desktop user or directly as root.
  Log install_log(bool as_root) const {
    Log lines{"lpstat -v"};
    if (as_root) {
      lines.push_back("brimtrace-print-admin install Office " + current_user());
    } else {
      lines.push_back("pkexec BIN/brimtrace-print-admin install Office");
      lines.push_back("brimtrace-print-admin install Office");
    }
    for (const char* status :
         {"lpstat -v", "lpstat -p BrimTrace-Print", "lpstat -a BrimTrace-Print"})
      lines.push_back(status);
    return lines;
  }

  TempDir root_;
  StandInPrograms programs_;
  ScopedEnv tmpdir_{"TMPDIR", (root_.path() / "tmp").string()};
  SystemPaths paths_{.capture_spool = root_.path() / "spool",
                     .cups_ppd_dir = root_.path() / "ppd",
                     .cups_filter_dir = root_.path() / "filter",
                     .cups_filter_dir_fallback = root_.path() / "libexec-filter"};
  // The helper installed system-wide, run by a desktop user; and the same run by root.
  AdminHelperSetup user_{.installed = programs_.bin() / "brimtrace-print-admin",
                         .development = root_.path() / "no-build-tree-helper"};
  AdminHelperSetup root_user_{.installed = user_.installed, .as_root = true};
};

std::string result_text(const Result<VirtualPrinterStatus>& status) {
  if (!status) return "error: " + status.error().message();
  return compact(to_json(*status));
}

std::string state_json(bool installed, const char* detail) {
  return compact(to_json(VirtualPrinterStatus{.installed = installed, .detail = detail}));
}

// --- status -------------------------------------------------------------------------------

struct StatusCase {
  const char* name;
  std::string queues;
  std::string p_out;
  int p_status;
  std::string a_out;
  int a_status;
  bool installed;
  const char* detail;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTable : public CupsModel, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, ReportsTheCaptureQueueState) {
  const StatusCase& c = GetParam();
  write_text(state("queues"), c.queues);
  answer_state(c.p_out, c.p_status, c.a_out, c.a_status);
  EXPECT_EQ(result_text(virtual_printer_status()), state_json(c.installed, c.detail));
  const Log asked = c.detail == kNotInstalledDetail ? Log{"lpstat -v"}
                                                    : Log{"lpstat -v", "lpstat -p BrimTrace-Print",
                                                          "lpstat -a BrimTrace-Print"};
  EXPECT_EQ(log(), asked);
}

INSTANTIATE_TEST_SUITE_P(
    CapturePrinter, StatusTable,
    ::testing::Values(
        StatusCase{"NoQueues", "", kEnabled, 0, kAccepting, 0, false, kNotInstalledDetail},
        StatusCase{"CaptureQueueAtNullDevice", "device for BrimTrace-Print: file:///dev/null\n",
                   kEnabled, 0, kAccepting, 0, false, kNotInstalledDetail},
        StatusCase{"Ready", std::string(kOffice) + kCaptureQueue, kEnabled, 0, kAccepting, 0, true,
                   kReadyDetail},
        StatusCase{"LowerCaseQueueName", "device for brimtrace-print: ipp://h/q\n", kEnabled, 0,
                   kAccepting, 0, true, kReadyDetail},
        StatusCase{"Disabled", kCaptureQueue,
                   "printer BrimTrace-Print DISABLED since Mon 14 Dec 2026 -\n\tPaused\n", 0,
                   kAccepting, 0, false, kNotReadyDetail},
        // lpstat's wording for a rejecting queue contains "accepting requests" too.
        StatusCase{"RejectingJobs", kCaptureQueue, kEnabled, 0,
                   "BrimTrace-Print not accepting requests since Mon 14 Dec 2026 -\n"
                   "\tRejecting Jobs\n",
                   0, false, kNotReadyDetail},
        StatusCase{"AcceptingInCapitals", kCaptureQueue, kEnabled, 0,
                   "BrimTrace-Print ACCEPTING REQUESTS since Mon 14 Dec 2026\n", 0, true,
                   kReadyDetail},
        StatusCase{"LocalizedAnswer", kCaptureQueue, kEnabled, 0,
                   "BrimTrace-Print nimmt Anfragen an seit Mo 14 Dez 2026\n", 0, false,
                   kNotReadyDetail},
        StatusCase{"EnabledQueryFails", kCaptureQueue, kEnabled, 1, kAccepting, 0, false,
                   kNotReadyDetail},
        StatusCase{"AcceptingQueryFails", kCaptureQueue, kEnabled, 0, kAccepting, 1, false,
                   kNotReadyDetail}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CupsModel, EnabledQueryThatCannotStart) {
  write_text(state("queues"), kCaptureQueue);
  write_text(state("vanish-after-v"), "");
  EXPECT_EQ(result_text(virtual_printer_status()), "error: query BrimTrace Print CUPS state");
  EXPECT_EQ(log(), Log{"lpstat -v"});
}

// Both queries run before either answer counts.
TEST_F(CupsModel, AcceptingQueryThatCannotStart) {
  write_text(state("queues"), kCaptureQueue);
  write_text(state("vanish-after-p"), "");
  EXPECT_EQ(result_text(virtual_printer_status()), "error: query BrimTrace Print accepting state");
  EXPECT_EQ(log(), (Log{"lpstat -v", "lpstat -p BrimTrace-Print"}));
}

TEST_F(CupsModel, ListingFailurePassesThrough) {
  programs_.remove("lpstat");
  const std::string missing =
      "error: CUPS client tools are missing. Install the cups-client package, then reopen "
      "BrimTrace Print.";
  EXPECT_EQ(result_text(virtual_printer_status()), missing);
  EXPECT_EQ(result_text(install_virtual_printer("Office", user_)), missing);
  EXPECT_EQ(result_text(remove_virtual_printer(user_, -1)), missing);
}

// --- removal ------------------------------------------------------------------------------

TEST_F(CupsModel, RemovalPaths) {
  struct Case {
    const char* name;
    bool as_root;
    bool pkexec;
    const char* refuse;
    std::string result;
    Log log;
  };
  const Case cases[] = {
      {"as root",
       true,
       true,
       "",
       state_json(false, kNotInstalledDetail),
       {"brimtrace-print-admin remove", "lpstat -v"}},
      {"approved prompt",
       false,
       true,
       "",
       state_json(false, kNotInstalledDetail),
       {"pkexec BIN/brimtrace-print-admin remove", "brimtrace-print-admin remove", "lpstat -v"}},
      {"dismissed prompt",
       false,
       true,
       "*",
       "error: removing BrimTrace Print from CUPS failed",
       {"pkexec BIN/brimtrace-print-admin remove"}},
      {"no pkexec", false, false, "", "error: run elevated CUPS printer removal", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(state("queues"), std::string(kOffice) + kCaptureQueue);
    refuse(c.refuse);
    if (c.pkexec)
      add_pkexec();
    else
      programs_.remove("pkexec");
    programs_.clear_log();
    EXPECT_EQ(result_text(remove_virtual_printer(c.as_root ? root_user_ : user_, -1)), c.result);
    EXPECT_EQ(log(), c.log);
    // Only a removal that went through takes the queue away.
    const bool gone = read_text(state("queues")).find("BrimTrace-Print") == std::string::npos;
    EXPECT_EQ(gone, c.result.starts_with("{"));
  }
}

// --- installation -------------------------------------------------------------------------

// One prompt for the whole installation; root names the spool's owner, a desktop user leaves
// that to polkit. The helper gets only the trimmed queue name.
TEST_F(CupsModel, InstallsThroughTheHelperForTrimmedTarget) {
  for (bool as_root : {false, true}) {
    SCOPED_TRACE(as_root ? "as root" : "as a desktop user");
    write_text(state("queues"), std::string("device for Zeta: ipp://h/z\n") + kOffice);
    programs_.clear_log();
    auto status = install_virtual_printer(" \t Office\u3000\n", as_root ? root_user_ : user_);
    EXPECT_EQ(result_text(status), state_json(true, kReadyDetail));
    EXPECT_EQ(log(), install_log(as_root));
    EXPECT_TRUE(temp_folder_empty());
  }
}

// A failure ends the run with the helper's own line, naming its step, or with the prompt's
// outcome; the state is not asked for afterwards.
TEST_F(CupsModel, HelperFailuresEndTheRun) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
    Log log;
  };
  const Log prompted{"lpstat -v", "pkexec BIN/brimtrace-print-admin install Office",
                     "brimtrace-print-admin install Office"};
  const Case cases[] = {
      {"helper step fails", [&] { helper_says("read the PPD of printer 'Office' failed"); },
       "read the PPD of printer 'Office' failed", prompted},
      {"prompt dismissed",
       [&] { refuse("*"); },
       "setting up BrimTrace Print was not approved by an administrator",
       {"lpstat -v", "pkexec BIN/brimtrace-print-admin install Office"}},
      {"no pkexec",
       [&] { programs_.remove("pkexec"); },
       "run elevated BrimTrace Print setup",
       {"lpstat -v"}},
      {"helper fails without a word", [&] { programs_.add("brimtrace-print-admin", "exit 3"); },
       "the BrimTrace Print setup helper failed", prompted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_pkexec();
    refuse("");
    helper_says("");
    c.prepare();
    programs_.clear_log();
    EXPECT_EQ(result_text(install_virtual_printer("Office", user_)), "error: " + c.message);
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(read_text(state("queues")), kOffice);
  }
}

// A desktop user of a build that is not installed system-wide gets a clear answer and no prompt;
// root uses the build tree's helper.
TEST_F(CupsModel, DevelopmentBuildInstallsOnlyForRoot) {
  AdminHelperSetup user{.installed = root_.path() / "not-installed",
                        .development = programs_.bin() / "brimtrace-print-admin"};
  EXPECT_EQ(result_text(install_virtual_printer("Office", user)),
            std::string("error: ") + kNotInstalledSystemWide);
  EXPECT_EQ(result_text(remove_virtual_printer(user, -1)),
            std::string("error: ") + kNotInstalledSystemWide);
  EXPECT_EQ(log(), Log{"lpstat -v"});

  AdminHelperSetup root = user;
  root.as_root = true;
  programs_.clear_log();
  EXPECT_EQ(result_text(install_virtual_printer("Office", root)), state_json(true, kReadyDetail));
  EXPECT_EQ(log(), install_log(true));

  root.development = root_.path() / "gone";
  EXPECT_EQ(result_text(install_virtual_printer("Office", root)),
            "error: brimtrace-print-admin was not found at " + (root_.path() / "gone").string());
}

// The log tells what ran and why; a password in a device URI reaches neither the log, the error
// nor the helper, which finds the device itself.
TEST_F(CupsModel, LogTellsTheStepsWithoutSecrets) {
  write_text(state("queues"), "device for Office: ipp://alice:s3cret@10.0.0.9/ipp/print\n");
  refuse("*");
  ::testing::internal::CaptureStderr();
  auto status = install_virtual_printer("Office", user_);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().chain(), ::testing::EndsWith("install Office exited with status 126"));
  EXPECT_THAT(logged, HasSubstr("<6>installing the capture printer as a clone of Office\n"));
  EXPECT_THAT(logged,
              HasSubstr("<6>running pkexec " + user_.installed.string() + " install Office\n"));
  EXPECT_THAT(logged + status.error().chain() + ::testing::PrintToString(log()),
              Not(HasSubstr("s3cret")));
}

TEST_F(CupsModel, RejectsTargetsThatAreNoPhysicalQueue) {
  write_text(state("queues"), std::string(kOffice) + kCaptureQueue +
                                  "device for ../../etc/cups/x: socket://10.0.0.9\n"
                                  "device for Discard: file:///dev/null\n");
  struct Case {
    std::string target;
    std::string message;
    Log log;
  };
  const Case cases[] = {
      {"brimtrace-PRINT", "BrimTrace Print cannot forward to itself", {}},
      {" BrimTrace Print ", "BrimTrace Print cannot forward to itself", {}},
      {" \t\u3000", "choose the physical printer to forward to first", {}},
      {"office", "selected printer 'office' is not installed or available in CUPS", {"lpstat -v"}},
      {"Discard",
       "selected printer 'Discard' is not installed or available in CUPS",
       {"lpstat -v"}},
      // Listed, but no CUPS queue can carry such a name: it never reaches the helper.
      {"../../etc/cups/x",
       "selected printer '../../etc/cups/x' is not installed or available in CUPS",
       {"lpstat -v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    programs_.clear_log();
    EXPECT_EQ(result_text(install_virtual_printer(c.target, user_)), "error: " + c.message);
    EXPECT_EQ(log(), c.log);
  }
}

TEST_F(CupsModel, TheProgramsEndCutsAnUnansweredPromptShort) {
  // Nobody answers the administrator prompt; the program ends meanwhile.
  programs_.add("pkexec", "exec /bin/sleep 600");
  struct Case {
    const char* what;
    std::function<Result<VirtualPrinterStatus>(int)> run;
    const char* result;
  };
  const Case cases[] = {
      {"removal", [&](int fd) { return remove_virtual_printer(user_, fd); },
       "error: run elevated CUPS printer removal: cancelled because BrimTrace Print is closing"},
      {"installation", [&](int fd) { return install_virtual_printer("Office", user_, fd); },
       "error: run elevated BrimTrace Print setup: cancelled because BrimTrace Print is closing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd ending = *make_event_fd("program end");
    std::jthread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(raise_event_fd(ending.get(), "program end"));
    });
    EXPECT_EQ(result_text(c.run(ending.get())), c.result);
  }
}

// --- commands -----------------------------------------------------------------------------

TEST_F(CupsModel, PrinterCommands) {
  // The commands run the system's helper; root (who runs the tests) may name it.
  ScopedEnv helper("BRIMTRACE_ADMIN_HELPER", user_.installed.string());
  TempDir data;
  AppState app(*SharedState::load(data.path()), paths_);
  testing::RecordingEvents events;
  Dispatcher dispatcher;
  register_printer_commands(dispatcher, CommandContext{app, events});

  auto rejected = dispatcher.call("install_virtual_printer", ordered_json::object());
  EXPECT_EQ(rejected, std::unexpected(std::string("missing argument targetPrinter")));
  EXPECT_TRUE(log().empty());

  EXPECT_EQ(
      dispatcher.call("list_system_printers", ordered_json::object()),
      R"([{"name":"Office","driver":"","port":"socket://10.0.0.50:9100","address":"10.0.0.50:9100","isVirtual":false}])");
  EXPECT_EQ(dispatcher.call("get_virtual_printer_status", ordered_json::object()),
            state_json(false, kNotInstalledDetail));
  EXPECT_EQ(dispatcher.call("install_virtual_printer", {{"targetPrinter", "Office"}}),
            state_json(true, kReadyDetail));
  EXPECT_EQ(dispatcher.call("install_virtual_printer", {{"targetPrinter", "nope"}}),
            std::unexpected(
                std::string("selected printer 'nope' is not installed or available in CUPS")));
  EXPECT_EQ(dispatcher.call("remove_virtual_printer", ordered_json::object()),
            state_json(false, kNotInstalledDetail));
}

}  // namespace
}  // namespace brimtrace
