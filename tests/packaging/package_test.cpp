#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model/json_forms.h"
#include "model/records.h"
#include "support/child_host.h"
#include "support/test_support.h"
#include "updater/package_kind.h"

extern char** environ;

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::HostProcess;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kInstalledProgram = "/usr/bin/brimtrace-print";
constexpr const char* kInstalledHeadless = "/usr/bin/brimtrace-print-headless";
constexpr const char* kAppId = "com.quarrytide.brimtrace-print";

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a program found on the search path, its output collected in a file so that a chatty
// child can never block on a full pipe.
Outcome run(const std::vector<std::string>& args, const fs::path& scratch) {
  const fs::path log = scratch / "run.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Outcome outcome;
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    outcome.output = args[0] + ": cannot start";
    return outcome;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.output = read_text(log);
  return outcome;
}

bool package_installed(const fs::path& scratch) {
  Outcome query = run({"dpkg-query", "-W", "-f=${Status}", "brimtrace-print"}, scratch);
  return query.status == 0 && query.output.find("install ok installed") != std::string::npos;
}

// Builds the package once into a folder of its own (other tests run meanwhile), installs it for
// the tests below and removes it afterwards, leaving the machine as it was.
class DebianPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      const char* ci = std::getenv("CI");
      if (ci == nullptr || std::string(ci) != "true") {
        skip_reason_ = "installing a package needs root";
        return;
      }
    }
    work_ = new TempDir();
    const fs::path scratch = work_->path();
    if (package_installed(scratch)) {
      setup_error_ = "brimtrace-print is already installed here; remove it first";
      return;
    }
    Outcome built = run(
        {"cpack", "-G", "DEB", "--config", std::string(BRIMTRACE_BUILD_DIR) + "/CPackConfig.cmake",
         "-B", (scratch / "cpack").string()},
        scratch);
    if (built.status != 0) {
      setup_error_ = "cpack failed:\n" + built.output;
      return;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(scratch / "cpack", error)) {
      if (entry.path().extension() == ".deb") deb_ = entry.path();
    }
    if (deb_.empty()) {
      setup_error_ = "cpack made no .deb:\n" + built.output;
      return;
    }
    Outcome extracted =
        run({"dpkg-deb", "-x", deb_.string(), (scratch / "root").string()}, scratch);
    if (extracted.status != 0) {
      setup_error_ = "dpkg-deb -x failed:\n" + extracted.output;
      return;
    }
    // Waits for the package database should anything else be using it.
    Outcome installed =
        run({"apt-get", "install", "-y", "-q", "-o", "DPkg::Lock::Timeout=300", deb_.string()},
            scratch);
    installed_ = true;  // remove even a half-done installation
    if (installed.status != 0) setup_error_ = "apt-get install failed:\n" + installed.output;
  }

  static void TearDownTestSuite() {
    if (work_ == nullptr) return;
    if (installed_) {
      Outcome removed =
          run({"apt-get", "remove", "-y", "-q", "-o", "DPkg::Lock::Timeout=300", "brimtrace-print"},
              work_->path());
      if (removed.status != 0 || package_installed(work_->path())) {
        ADD_FAILURE() << "apt-get remove failed:\n" << removed.output;
      }
      EXPECT_FALSE(fs::exists(kInstalledProgram));
      EXPECT_FALSE(fs::exists(kInstalledHeadless));
    }
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_EQ(setup_error_, "");
  }

  static fs::path root() { return work_->path() / "root"; }
  static fs::path scratch() { return work_->path(); }

  static inline TempDir* work_ = nullptr;
  static inline fs::path deb_;
  static inline bool installed_ = false;
  static inline std::string setup_error_;
  static inline std::string skip_reason_;
};

TEST_F(DebianPackage, CarriesTheProgramItsDesktopFilesAndDependencies) {
  EXPECT_EQ(deb_.filename().string().rfind("brimtrace-print_0.1.7_", 0), 0u) << deb_;

  const fs::path desktop = root() / "usr/share/applications" / (std::string(kAppId) + ".desktop");
  const fs::path metainfo = root() / "usr/share/metainfo" / (std::string(kAppId) + ".metainfo.xml");
  const fs::path icon =
      root() / "usr/share/icons/hicolor/scalable/apps" / (std::string(kAppId) + ".svg");
  const fs::path unit = root() / "usr/lib/systemd/user/brimtrace-print.service";
  for (const fs::path& file :
       {root() / "usr/bin/brimtrace-print", root() / "usr/bin/brimtrace-print-headless", desktop,
        metainfo, icon, unit}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }

  Outcome desktop_check = run({"desktop-file-validate", desktop.string()}, scratch());
  EXPECT_EQ(desktop_check.status, 0) << desktop_check.output;
  EXPECT_EQ(desktop_check.output, "");  // not even a hint
  Outcome metainfo_check =
      run({"appstreamcli", "validate", "--no-net", metainfo.string()}, scratch());
  EXPECT_EQ(metainfo_check.status, 0) << metainfo_check.output;
  EXPECT_NE(read_text(desktop).find("\nExec=brimtrace-print\n"), std::string::npos);
  EXPECT_NE(read_text(unit).find("\nExecStart=/usr/bin/brimtrace-print-headless\n"),
            std::string::npos);

  Outcome depends = run({"dpkg-deb", "-f", deb_.string(), "Depends"}, scratch());
  ASSERT_EQ(depends.status, 0) << depends.output;
  for (const char* library :
       {"cups-client", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libc6"}) {
    EXPECT_NE(depends.output.find(library), std::string::npos)
        << library << " in " << depends.output;
  }
}

// The capture printer's root steps run a helper under a polkit action; what root runs and
// installs from the package must be root's alone.
TEST_F(DebianPackage, ShipsTheRootOwnedHelperItsActionAndThePreFilter) {
  struct Shipped {
    const char* path;
    mode_t mode;
  };
  const Shipped files[] = {
      {"/usr/libexec/brimtrace-print/brimtrace-print-admin", 0755},
      {"/usr/lib/brimtrace-print/brimtrace-capture", 0755},
      {"/usr/share/polkit-1/actions/com.quarrytide.brimtrace-print.policy", 0644},
  };
  Outcome listing = run({"dpkg-deb", "-c", deb_.string()}, scratch());
  ASSERT_EQ(listing.status, 0) << listing.output;
  for (const Shipped& file : files) {
    SCOPED_TRACE(file.path);
    struct stat st {};
    ASSERT_EQ(::stat(file.path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, file.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    // In the package itself, not only after installation.
    const size_t entry = listing.output.find("." + std::string(file.path) + "\n");
    ASSERT_NE(entry, std::string::npos) << listing.output;
    const size_t line = listing.output.rfind('\n', entry) + 1;
    EXPECT_NE(listing.output.substr(line, entry - line).find(" root/root "), std::string::npos);
  }
  const std::string policy =
      read_text("/usr/share/polkit-1/actions/com.quarrytide.brimtrace-print.policy");
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">"
                        "/usr/libexec/brimtrace-print/brimtrace-print-admin</annotate>"),
            std::string::npos);
  EXPECT_NE(policy.find("<message>BrimTrace Print wants to add, repair or remove its capture "
                        "printer"),
            std::string::npos);
  // The installed helper refuses to act for an account polkit did not name.
  Outcome refused = run({"/usr/libexec/brimtrace-print/brimtrace-print-admin", "install", "x",
                         "no-such-account-here"},
                        scratch());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("the account 'no-such-account-here' does not exist\n"),
            std::string::npos)
      << refused.output;
}

TEST_F(DebianPackage, InstalledProgramAnswersAndKnowsItCameFromThePackage) {
  Outcome version = run({kInstalledProgram, "--version"}, scratch());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "brimtrace-print 0.1.7\n");
  Outcome headless_version = run({kInstalledHeadless, "--version"}, scratch());
  EXPECT_EQ(headless_version.status, 0);
  EXPECT_EQ(headless_version.output, "brimtrace-print 0.1.7\n");

  EXPECT_EQ(package_kind(kInstalledProgram), "deb");
  EXPECT_EQ(package_kind("/bin/brimtrace-print"), "deb");   // the same file on a merged /usr
  EXPECT_EQ(package_kind(BRIMTRACE_BINARY), std::nullopt);  // the build in its tree

  // The user unit is there but off until the user turns it on.
  EXPECT_TRUE(fs::exists("/usr/lib/systemd/user/brimtrace-print.service"));
  EXPECT_FALSE(fs::exists("/etc/systemd/user/default.target.wants/brimtrace-print.service"));
}

// The unit's command and the window program's --headless both run the installed headless
// program, and it needs none of the window's libraries.
TEST_F(DebianPackage, InstalledProgramStartsHeadlessAndServesCommands) {
  const std::vector<std::vector<std::string>> commands = {{kInstalledProgram, "--headless"},
                                                          {kInstalledHeadless}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.front());
    TempDir home;
    const fs::path data_dir = home.path() / "xdg" / kAppId;
    fs::create_directories(data_dir);
    AppConfig config = make_default_config();
    config.listenAddr = "127.0.0.1:0";  // never the shared 9100
    write_text(data_dir / "config.json", pretty(to_json(config)));

    HostProcess host(command, {{"XDG_DATA_HOME", (home.path() / "xdg").string()},
                               {"DISPLAY", ""},
                               {"WAYLAND_DISPLAY", ""}});
    host.send(R"({"id":1,"cmd":"get_status"})"
              "\n");
    auto reply = host.read_line(20000);
    ASSERT_TRUE(reply.has_value()) << host.error_output();
    // Capture started with the host, on the port the settings name.
    EXPECT_EQ(reply->rfind(R"({"id":1,"ok":{"running":true,"mode":"raw-proxy")", 0), 0u) << *reply;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(host.pid()) + "/exe"), kInstalledHeadless);
    // systemd stops the user unit with SIGTERM.
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(10000), 0) << host.error_output();
  }

  Outcome libraries = run({"ldd", kInstalledHeadless}, scratch());
  ASSERT_EQ(libraries.status, 0) << libraries.output;
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"}) {
    EXPECT_EQ(libraries.output.find(library), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace brimtrace
