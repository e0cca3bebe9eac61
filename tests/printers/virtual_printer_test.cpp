#include "printers/virtual_printer.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "base/descriptors.h"
#include "core/commands.h"
#include "printers/prefilter_text.h"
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

// Mode 1770, the running user's, in the CUPS filter user's group: nobody else gets in.
void expect_closed_spool(const fs::path& spool) {
  struct stat st {};
  ASSERT_EQ(::stat(spool.c_str(), &st), 0) << spool;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01770u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const group* lp = ::getgrnam("lp");
  ASSERT_NE(lp, nullptr);
  EXPECT_EQ(st.st_gid, lp->gr_gid);
}

// A small model of CUPS and polkit made of stand-in programs over a state folder:
// lpstat lists the "queues" file, lpadmin edits it, install is the real one, and pkexec runs
// the program again as "elevated". Which direct attempts fail and which prompts are refused are
// shell patterns over "program arguments", kept in files the tests set.
class CupsModel : public ::testing::Test {
 protected:
  CupsModel() {
    for (const char* dir : {"tmp", "ppd", "filter"}) fs::create_directories(root_.path() / dir);
    write_text(state("queues"), kOffice);
    write_text(paths_.cups_ppd_dir / "Office.ppd", "*PPD-Adobe: \"4.3\"\n*% End of Office.ppd\n");
    answer_state(kEnabled, 0, kAccepting, 0);
    direct_fails("");
    refuse("");

    const std::string s = shell_quote(root_.path().string()) + "/";
    const std::string gate = "if [ -z \"$ELEVATED\" ]; then p=$(/bin/cat " + s +
                             "direct-fail)\n"
                             "  if [ -n \"$p\" ]; then case \"$(/usr/bin/basename \"$0\") $*\" in "
                             "$p) exit 1;; esac; fi\n"
                             "fi\n";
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
    programs_.add("install", gate + "exec /usr/bin/install \"$@\"");
    programs_.add("lpadmin", gate + "/bin/grep -v \"^device for $2: \" " + s + "queues > " + s +
                                 "queues.new; /bin/mv " + s + "queues.new " + s +
                                 "queues\n"
                                 "if [ \"$1\" = -p ]; then /bin/cp \"$7\" " +
                                 s +
                                 "\"$2.ppd\" || exit 1\n"
                                 "  printf 'device for %s: %s\\n' \"$2\" \"$5\" >> " +
                                 s + "queues; fi");
    programs_.add("cupsenable", gate);
    programs_.add("cupsaccept", gate);
    add_pkexec();
  }

  fs::path state(const std::string& name) const { return root_.path() / name; }

  void add_pkexec() {
    const std::string s = shell_quote(root_.path().string()) + "/";
    programs_.add("pkexec", "p=$(/bin/cat " + s +
                                "refuse)\n"
                                "if [ -n \"$p\" ]; then case \"$*\" in $p) exit 126;; esac; fi\n"
                                "export ELEVATED=1; exec \"$@\"");
  }
  void direct_fails(const std::string& pattern) { write_text(state("direct-fail"), pattern); }
  void refuse(const std::string& pattern) { write_text(state("refuse"), pattern); }
  void answer_state(const std::string& p_out, int p_status, const std::string& a_out,
                    int a_status) {
    write_text(state("p.out"), p_out);
    write_text(state("p.status"), std::to_string(p_status));
    write_text(state("a.out"), a_out);
    write_text(state("a.status"), std::to_string(a_status));
  }
  bool temp_folder_empty() const { return fs::is_empty(root_.path() / "tmp"); }

  // Log lines with the temporary files shown as TMP/prefilter and TMP/ppd once their names
  // have been checked.
  Log log() const {
    static const std::regex prefilter("TMP/brimtrace-capture-[0-9a-f-]{36}\\.py");
    static const std::regex ppd("TMP/brimtrace-[0-9a-f-]{36}\\.ppd");
    const std::string tmp = (root_.path() / "tmp").string() + "/";
    Log lines = programs_.log();
    for (std::string& line : lines) {
      for (size_t at; (at = line.find(tmp)) != std::string::npos;)
        line.replace(at, tmp.size(), "TMP/");
      line =
          std::regex_replace(std::regex_replace(line, prefilter, "TMP/prefilter"), ppd, "TMP/ppd");
    }
    return lines;
  }

  Log install_log() const {
    const std::string filter = (paths_.cups_filter_dir / "brimtrace-capture").string();
    const std::string spool = paths_.capture_spool.string();
    return {
        "lpstat -v",
        "install -m 0755 TMP/prefilter " + filter,
        "install -d -m 1770 -o " + current_user() + " -g lp " + spool,
        "lpadmin -p BrimTrace-Print -E -v socket://10.0.0.50:9100 -P TMP/ppd -D BrimTrace Print",
        "cupsenable BrimTrace-Print",
        "cupsaccept BrimTrace-Print",
        "lpstat -v",
        "lpstat -p BrimTrace-Print",
        "lpstat -a BrimTrace-Print"};
  }

  TempDir root_;
  StandInPrograms programs_;
  ScopedEnv tmpdir_{"TMPDIR", (root_.path() / "tmp").string()};
  SystemPaths paths_{.capture_spool = root_.path() / "spool",
                     .cups_ppd_dir = root_.path() / "ppd",
                     .cups_filter_dir = root_.path() / "filter",
                     .cups_filter_dir_fallback = root_.path() / "libexec-filter"};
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
  EXPECT_EQ(result_text(install_virtual_printer("Office", paths_)), missing);
  EXPECT_EQ(result_text(remove_virtual_printer()), missing);
}

// --- removal ------------------------------------------------------------------------------

TEST_F(CupsModel, RemovalPaths) {
  struct Case {
    const char* name;
    const char* direct_fail;
    bool pkexec;
    const char* refuse;
    std::string result;
    Log log;
  };
  const Log direct = {"lpadmin -x BrimTrace-Print"};
  const Case cases[] = {
      {"direct removal",
       "",
       true,
       "",
       state_json(false, kNotInstalledDetail),
       {"lpadmin -x BrimTrace-Print", "lpstat -v"}},
      {"approved prompt",
       "*",
       true,
       "",
       state_json(false, kNotInstalledDetail),
       {"lpadmin -x BrimTrace-Print", "pkexec lpadmin -x BrimTrace-Print",
        "lpadmin -x BrimTrace-Print", "lpstat -v"}},
      {"dismissed prompt",
       "*",
       true,
       "*",
       "error: removing BrimTrace Print from CUPS failed",
       {"lpadmin -x BrimTrace-Print", "pkexec lpadmin -x BrimTrace-Print"}},
      {"no pkexec",
       "*",
       false,
       "",
       "error: run elevated CUPS printer removal",
       {"lpadmin -x BrimTrace-Print"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(state("queues"), std::string(kOffice) + kCaptureQueue);
    direct_fails(c.direct_fail);
    refuse(c.refuse);
    if (c.pkexec)
      add_pkexec();
    else
      programs_.remove("pkexec");
    programs_.clear_log();
    EXPECT_EQ(result_text(remove_virtual_printer()), c.result);
    EXPECT_EQ(log(), c.log);
    // Only a removal that went through takes the queue away.
    const bool gone = read_text(state("queues")).find("BrimTrace-Print") == std::string::npos;
    EXPECT_EQ(gone, c.result.starts_with("{"));
  }
}

// --- installation -------------------------------------------------------------------------

TEST_F(CupsModel, InstallsCaptureQueueForTrimmedTarget) {
  write_text(state("queues"), std::string("device for Zeta: ipp://h/z\n") + kOffice);
  auto status = install_virtual_printer(" \t Office\u3000\n", paths_);
  EXPECT_EQ(result_text(status), state_json(true, kReadyDetail));
  EXPECT_EQ(log(), install_log());  // every direct attempt worked: no prompt at all

  const fs::path filter = paths_.cups_filter_dir / "brimtrace-capture";
  EXPECT_EQ(read_text(filter), prefilter_text());
  EXPECT_EQ(fs::status(filter).permissions(), fs::perms(0755));
  expect_closed_spool(paths_.capture_spool);
  EXPECT_EQ(read_text(state("BrimTrace-Print.ppd")),
            "*PPD-Adobe: \"4.3\"\n"
            "*% BrimTrace original-document capture before printer rendering\n"
            "*cupsPreFilter: \"application/pdf 0 brimtrace-capture\"\n"
            "*% End of Office.ppd\n");
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(CupsModel, InstallsThroughApprovedPrompts) {
  direct_fails("*");
  EXPECT_EQ(result_text(install_virtual_printer("Office", paths_)), state_json(true, kReadyDetail));
  Log expected;
  for (const std::string& line : install_log()) {
    if (!line.starts_with("lpstat")) expected.push_back(line);  // the failed direct attempt
    if (!line.starts_with("lpstat")) expected.push_back("pkexec " + line);
    expected.push_back(line);
  }
  EXPECT_EQ(log(), expected);
  EXPECT_TRUE(temp_folder_empty());
}

struct StepCase {
  const char* name;
  const char* pattern;  // the step's program and first argument
  const char* context;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class FailingStep : public CupsModel, public ::testing::WithParamInterface<StepCase> {
 protected:
  // The log up to and including the step's direct attempt; every earlier step worked directly.
  Log log_until_step() const {
    Log expected;
    const std::string prefix = std::string(GetParam().pattern, std::strlen(GetParam().pattern) - 1);
    for (const std::string& line : install_log()) {
      expected.push_back(line);
      if (line.starts_with(prefix)) break;
    }
    return expected;
  }
};

TEST_P(FailingStep, RefusedPromptEndsTheRun) {
  direct_fails(GetParam().pattern);
  refuse(GetParam().pattern);
  EXPECT_EQ(result_text(install_virtual_printer("Office", paths_)),
            "error: " + std::string(GetParam().context) +
                " failed; administrator approval may be required");
  Log expected = log_until_step();
  expected.push_back("pkexec " + expected.back());
  EXPECT_EQ(log(), expected);
  EXPECT_TRUE(temp_folder_empty());
}

TEST_P(FailingStep, MissingPkexecEndsTheRun) {
  direct_fails(GetParam().pattern);
  programs_.remove("pkexec");
  EXPECT_EQ(result_text(install_virtual_printer("Office", paths_)),
            "error: run elevated " + std::string(GetParam().context));
  EXPECT_EQ(log(), log_until_step());
  EXPECT_TRUE(temp_folder_empty());
}

INSTANTIATE_TEST_SUITE_P(
    CapturePrinter, FailingStep,
    ::testing::Values(StepCase{"PreFilter", "install -m *", "install BrimTrace CUPS pre-filter"},
                      StepCase{"Spool", "install -d *", "create BrimTrace CUPS capture spool"},
                      StepCase{"Queue", "lpadmin *", "configure BrimTrace CUPS printer"},
                      StepCase{"Enable", "cupsenable *", "cupsenable"},
                      StepCase{"Accept", "cupsaccept *", "cupsaccept"}),
    [](const auto& info) { return std::string(info.param.name); });

// A spool left open to every account by an earlier version is closed where it is, its files kept.
TEST_F(CupsModel, RepairClosesAnOpenSpoolInPlace) {
  fs::create_directory(paths_.capture_spool);
  fs::permissions(paths_.capture_spool, fs::perms::all);
  write_text(paths_.capture_spool / "17-t-0123.pdf", "%PDF-1.4\n");
  ASSERT_EQ(::chown(paths_.capture_spool.c_str(), 65534, 65534), 0);
  EXPECT_EQ(result_text(install_virtual_printer("Office", paths_)), state_json(true, kReadyDetail));
  expect_closed_spool(paths_.capture_spool);
  EXPECT_EQ(read_text(paths_.capture_spool / "17-t-0123.pdf"), "%PDF-1.4\n");
}

TEST_F(CupsModel, RefusedSpoolKeepsPreFilterAndLaterRunCompletes) {
  direct_fails("*");
  refuse("install -d *");
  EXPECT_EQ(result_text(install_virtual_printer("Office", paths_)),
            "error: create BrimTrace CUPS capture spool failed; administrator approval may be "
            "required");
  EXPECT_TRUE(fs::exists(paths_.cups_filter_dir / "brimtrace-capture"));
  refuse("");
  EXPECT_EQ(result_text(install_virtual_printer("Office", paths_)), state_json(true, kReadyDetail));
}

// The log tells each administrative step and why a prompt was asked for; a password in a device
// URI reaches neither the log nor the error.
TEST_F(CupsModel, LogTellsTheStepsWithoutSecrets) {
  write_text(state("queues"), "device for Office: ipp://alice:s3cret@10.0.0.9/ipp/print\n");
  direct_fails("lpadmin *");
  refuse("lpadmin *");
  ::testing::internal::CaptureStderr();
  auto status = install_virtual_printer("Office", paths_);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "configure BrimTrace CUPS printer failed; administrator approval may be required");
  const std::string masked = "lpadmin -p BrimTrace-Print -E -v ipp://***@10.0.0.9/ipp/print -P ";
  EXPECT_THAT(status.error().chain(), HasSubstr(": pkexec " + masked));
  EXPECT_THAT(status.error().chain(), ::testing::EndsWith(" exited with status 126"));
  EXPECT_THAT(logged, HasSubstr("<6>installing the capture printer as a clone of Office\n"));
  EXPECT_THAT(logged, HasSubstr("<6>ran install -d -m 1770 -o " + current_user() + " -g lp " +
                                paths_.capture_spool.string() + "\n"));
  EXPECT_THAT(logged, HasSubstr("<6>asking for administrator rights: " + masked));
  EXPECT_THAT(logged + status.error().chain(), Not(HasSubstr("s3cret")));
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
      // Listed, but no CUPS queue can carry such a name: it never reaches a path.
      {"../../etc/cups/x",
       "selected printer '../../etc/cups/x' is not installed or available in CUPS",
       {"lpstat -v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    programs_.clear_log();
    EXPECT_EQ(result_text(install_virtual_printer(c.target, paths_)), "error: " + c.message);
    EXPECT_EQ(log(), c.log);
  }
}

TEST_F(CupsModel, InstallEnvironmentProblems) {
  const std::string ppd_path = (paths_.cups_ppd_dir / "Office.ppd").string();
  struct Case {
    const char* name;
    std::function<void(SystemPaths&)> prepare;
    std::string message;
    size_t programs_run;
  };
  const Case cases[] = {
      {"no filter folder", [](SystemPaths& p) { p.cups_filter_dir = p.cups_filter_dir_fallback; },
       "CUPS filter directory was not found", 1},
      {"temporary folder missing",
       [this](SystemPaths&) { ::setenv("TMPDIR", (root_.path() / "gone").c_str(), 1); },
       "write BrimTrace CUPS pre-filter", 1},
      {"PPD missing", [&](SystemPaths&) { fs::remove(ppd_path); },
       "CUPS PPD for 'Office' was not found; BrimTrace needs the installed printer definition "
       "to preserve browser print capabilities",
       3},
      {"PPD not UTF-8",
       [&](SystemPaths&) {
         write_text(ppd_path,
                    "*A: \"Stra\xDF"
                    "e\"\n");
       },
       "read target printer PPD " + ppd_path, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv restore_tmpdir("TMPDIR", (root_.path() / "tmp").string());
    write_text(ppd_path, "*% End\n");
    SystemPaths paths = paths_;
    c.prepare(paths);
    programs_.clear_log();
    EXPECT_EQ(result_text(install_virtual_printer("Office", paths)), "error: " + c.message);
    EXPECT_EQ(log().size(), c.programs_run);
    EXPECT_TRUE(temp_folder_empty());
  }
}

TEST_F(CupsModel, FallsBackToLibexecFilterFolder) {
  fs::create_directories(paths_.cups_filter_dir_fallback);
  SystemPaths paths = paths_;
  paths.cups_filter_dir = root_.path() / "no-such-filter-folder";
  EXPECT_EQ(result_text(install_virtual_printer("Office", paths)), state_json(true, kReadyDetail));
  EXPECT_EQ(read_text(paths_.cups_filter_dir_fallback / "brimtrace-capture"), prefilter_text());
}

TEST_F(CupsModel, TheProgramsEndCutsAnUnansweredPromptShort) {
  // Nobody answers the administrator prompt; the program ends meanwhile.
  direct_fails("*");
  programs_.add("pkexec", "exec /bin/sleep 600");
  struct Case {
    const char* what;
    std::function<Result<VirtualPrinterStatus>(int)> run;
    const char* result;
  };
  const Case cases[] = {
      {"removal", [](int fd) { return remove_virtual_printer(fd); },
       "error: run elevated CUPS printer removal: cancelled because BrimTrace Print is closing"},
      {"installation", [&](int fd) { return install_virtual_printer("Office", paths_, fd); },
       "error: run elevated install BrimTrace CUPS pre-filter: cancelled because BrimTrace Print "
       "is closing"},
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
  EXPECT_TRUE(temp_folder_empty());
}

// --- commands -----------------------------------------------------------------------------

TEST_F(CupsModel, PrinterCommands) {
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
