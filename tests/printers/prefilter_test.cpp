#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "base/child_process.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "printers/prefilter_text.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The account the test spool belongs to: the only one whose jobs are copied.
std::string owner_name() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}
const std::string kOwner = owner_name();

constexpr std::string_view kSpoolLine = "SPOOL_DIR = \"/var/spool/brimtrace-print\"\n";

std::string random_bytes(size_t size) {
  std::mt19937 generator(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) files.push_back(entry.path());
  return files;
}

// The group the pre-filter runs in: CUPS's filter group when the tests can switch to it, else
// the tests' own.
gid_t filter_group() {
  if (::geteuid() != 0) return ::getegid();
  const group* lp = ::getgrnam("lp");
  return lp != nullptr ? lp->gr_gid : 7;
}

// The spool as installation makes it: mode 1770, in the filter's group.
void make_spool(const fs::path& spool) {
  fs::remove_all(spool);
  fs::create_directory(spool);
  ASSERT_EQ(::chown(spool.c_str(), ::geteuid(), filter_group()), 0) << spool;
  ASSERT_EQ(::chmod(spool.c_str(), 01770), 0) << spool;
}

// Waits (bounded) until `found` gives a value.
template <typename F>
auto wait_until(F found) -> decltype(found()) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (auto value = found(); value || std::chrono::steady_clock::now() > deadline) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The embedded pre-filter, byte for byte, except that its fixed spool folder is replaced by a
// test folder; it runs with an empty environment as user lp, the way CUPS starts it.
class Prefilter : public ::testing::Test {
 protected:
  void SetUp() override {
    // lp must reach the script and the spool below this folder.
    fs::permissions(dir_.path(), fs::perms::all);
    std::string text(prefilter_text());
    const size_t at = text.find(kSpoolLine);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(text.find(kSpoolLine, at + 1), std::string::npos);
    text.replace(at, kSpoolLine.size(), "SPOOL_DIR = \"" + spool_.string() + "\"\n");
    write_text(script_, text);
    make_spool(spool_);
  }

  // The program (by default the pre-filter) with `environment` entries besides CONTENT_TYPE.
  ChildResult run(const std::vector<std::string>& filter_args,
                  std::optional<std::string> content_type, std::string_view input,
                  const fs::path& program_file = {},
                  const std::vector<std::string>& environment = {}) {
    std::vector<std::string> args;
    std::string program = "/usr/bin/env";
    if (::geteuid() == 0) {
      program = "/usr/bin/setpriv";
      args = {"--reuid=lp", "--regid=lp", "--clear-groups", "/usr/bin/env"};
    }
    args.push_back("-i");
    if (content_type) args.push_back("CONTENT_TYPE=" + *content_type);
    args.insert(args.end(), environment.begin(), environment.end());
    args.push_back("/usr/bin/python3");
    args.push_back((program_file.empty() ? script_ : program_file).string());
    args.insert(args.end(), filter_args.begin(), filter_args.end());
    auto result = run_child(program, args, {.input = input});
    EXPECT_TRUE(result.has_value()) << result.error().error.chain();
    return result.value_or(ChildResult{});
  }

  TempDir dir_;
  fs::path script_ = dir_.path() / "brimtrace-capture";
  fs::path spool_ = dir_.path() / "spool";
};

struct NameCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> content_type;
  std::string file_pattern;
  std::string input = "%PDF-1.4\nlabel\n";
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class CaptureFileNames : public Prefilter, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CaptureFileNames, StoresOneFinishedCopyUnderItsName) {
  const std::string& input = GetParam().input;
  ChildResult result = run(GetParam().args, GetParam().content_type, input);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, input);
  auto files = files_in(spool_);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(GetParam().file_pattern))) << name;
  EXPECT_EQ(read_text(files[0]), input);
  EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
}

const std::string kHex = "[0-9a-f]{32}";

INSTANTIATE_TEST_SUITE_P(
    Prefilter, CaptureFileNames,
    ::testing::Values(
        NameCase{"JobAndTitle",
                 {"17", kOwner, "Invoice #42 (copy)", "1", ""},
                 std::nullopt,
                 "17-Invoice-42-copy-" + kHex + "\\.pdf"},
        NameCase{"BlankTitle",
                 {"17", kOwner, "   ", "1", ""},
                 std::nullopt,
                 "17-job-" + kHex + "\\.pdf"},
        NameCase{"NonAsciiTitle",
                 {"17", kOwner, "ÄÖÜß", "1", ""},
                 std::nullopt,
                 "17-job-" + kHex + "\\.pdf"},
        NameCase{"NoTitleArgument", {"17", kOwner}, std::nullopt, "17-print-" + kHex + "\\.pdf"},
        NameCase{
            "EmptyJobId", {"", kOwner, "t", "1", ""}, std::nullopt, "job-t-" + kHex + "\\.pdf"},
        NameCase{"SlashesStayInsideTheSpool",
                 {"../17", kOwner, "/etc/passwd", "1", ""},
                 std::nullopt,
                 "\\.\\.-17-etc-passwd-" + kHex + "\\.pdf"},
        NameCase{"TitleCutAt80",
                 {"1", kOwner, std::string(100, 'a'), "1", ""},
                 std::nullopt,
                 "1-" + std::string(80, 'a') + "-" + kHex + "\\.pdf"},
        NameCase{"CutAfterTrimKeepsDash",
                 {"1", kOwner, std::string(79, 'a') + "!" + "bbbb", "1", ""},
                 std::nullopt,
                 "1-" + std::string(79, 'a') + "--" + kHex + "\\.pdf"},
        // The copy is named by what it holds, which is what the spool watcher takes: a text job
        // reaches the filter as the PDF CUPS made of it.
        NameCase{"TextJobRenderedToPdf",
                 {"5", kOwner, "t", "1", ""},
                 "text/plain",
                 "5-t-" + kHex + "\\.pdf"},
        NameCase{"PostScript",
                 {"5", kOwner, "t", "1", ""},
                 "application/pdf",
                 "5-t-" + kHex + "\\.ps",
                 "%!PS-Adobe-3.0\n"},
        NameCase{"Png",
                 {"5", kOwner, "t", "1", ""},
                 "image/png",
                 "5-t-" + kHex + "\\.png",
                 std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
        NameCase{"Jpeg",
                 {"5", kOwner, "t", "1", ""},
                 "image/jpeg",
                 "5-t-" + kHex + "\\.jpg",
                 "\xff\xd8\xff\xe0"},
        NameCase{"ZplLabel",
                 {"5", kOwner, "t", "1", ""},
                 "application/vnd.cups-raw",
                 "5-t-" + kHex + "\\.zpl",
                 "\n^XA^FO50,50^BCN,100^FD12345^FS^XZ\n"},
        NameCase{"OtherPrinterData",
                 {"5", kOwner, "t", "1", ""},
                 "",
                 "5-t-" + kHex + "\\.prn",
                 "\x1b%-12345X@PJL\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Prefilter, CopiesLargeJobFromStandardInputOrFile) {
  const std::string input = random_bytes(200 * 1024 + 17);
  const fs::path document = dir_.path() / "document";
  write_text(document, input);
  fs::permissions(document, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "file argument" : "standard input");
    make_spool(spool_);
    std::vector<std::string> args{"3", kOwner, "t", "1", ""};
    if (from_file) args.push_back(document.string());
    ChildResult result = run(args, "application/pdf", from_file ? "" : input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == input) << "standard output differs from the input";
    auto files = files_in(spool_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(read_text(files[0]) == input) << "the copy differs from the input";
  }
}

// Without a usable spool, or in a folder other accounts could reach, the job still prints, byte for
// byte, and no copy is kept.
TEST_F(Prefilter, PrintsWithoutCopyWhenSpoolUnusable) {
  const std::string input = random_bytes(70000);
  struct Setup {
    const char* name;
    void (*prepare)(const fs::path& spool);
  };
  const Setup setups[] = {
      {"missing", [](const fs::path& spool) { fs::remove_all(spool); }},
      {"read-only",
       [](const fs::path& spool) {
         fs::permissions(spool, fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
       }},
      {"not a folder",
       [](const fs::path& spool) {
         fs::remove_all(spool);
         write_text(spool, "");
       }},
      // The layout of earlier versions: every account could read, swap or plant copies.
      {"open to everyone", [](const fs::path& spool) { fs::permissions(spool, fs::perms::all); }},
      {"not sticky", [](const fs::path& spool) { ASSERT_EQ(::chmod(spool.c_str(), 0770), 0); }},
      {"listable by everyone",
       [](const fs::path& spool) { ASSERT_EQ(::chmod(spool.c_str(), 01775), 0); }},
      {"another group",
       [](const fs::path& spool) {
         ASSERT_EQ(::chown(spool.c_str(), ::geteuid(), filter_group() + 1), 0);
       }},
      {"a link to a proper spool",
       [](const fs::path& spool) {
         const fs::path real = spool.parent_path() / "real-spool";
         make_spool(real);
         fs::remove_all(spool);
         fs::create_directory_symlink(real, spool);
       }},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    fs::remove_all(dir_.path() / "real-spool");
    make_spool(spool_);
    setup.prepare(spool_);
    ChildResult result = run({"3", kOwner, "t", "1", ""}, std::nullopt, input);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == input) << "standard output differs from the input";
    EXPECT_TRUE(files_in(spool_).empty());
  }
}

// Someone with access to the spool meddles with the copy while the job runs: the job still prints,
// byte for byte, and ends well; no copy under the final name comes out of it.
TEST_F(Prefilter, JobPrintsWhateverHappensToItsCopy) {
  struct Case {
    const char* name;
    void (*meddle)(const fs::path& spool, const std::string& final_name);
    std::vector<std::string> left;  // "{final}" stands for the copy's final name
  };
  const Case cases[] = {
      {"partial file renamed away",
       [](const fs::path& spool, const std::string& final_name) {
         fs::rename(spool / (final_name + ".part"), spool / "moved-away");
       },
       {"moved-away"}},
      {"folder at the final name",
       [](const fs::path& spool, const std::string& final_name) {
         fs::create_directory(spool / final_name);
       },
       {"{final}"}},
      {"partial file swapped for another",
       [](const fs::path& spool, const std::string& final_name) {
         fs::rename(spool / (final_name + ".part"), spool / "moved-away");
         write_text(spool / (final_name + ".part"), "planted");
       },
       {"moved-away", "{final}.part"}},
  };
  const std::string input = random_bytes(150000);
  const fs::path document = dir_.path() / "document";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_spool(spool_);
    // The document comes through a FIFO, so that the job is held open until the meddling is done.
    fs::remove(document);
    ASSERT_EQ(::mkfifo(document.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(document.c_str(), 0666), 0);
    ChildResult result;
    std::thread filter([&] {
      result = run({"3", kOwner, "t", "1", "", document.string()}, {}, "");
    });
    UniqueFd writer = wait_until(
        [&] { return UniqueFd(::open(document.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });
    // The copy is named after the job's first bytes, so it begins once they arrived.
    const size_t head = 16;
    if (writer) {
      auto started = write_all(writer.get(), std::string_view(input).substr(0, head), "document");
      EXPECT_TRUE(started.has_value()) << started.error().chain();
    }
    std::optional<std::string> final_name = wait_until([&]() -> std::optional<std::string> {
      for (const fs::path& file : files_in(spool_)) {
        const std::string name = file.filename();
        if (name.ends_with(".part")) return name.substr(0, name.size() - 5);
      }
      return std::nullopt;
    });
    const bool reached = writer && final_name;
    if (reached) {
      c.meddle(spool_, *final_name);
      EXPECT_EQ(::fcntl(writer.get(), F_SETFL, 0), 0);
      auto written = write_all(writer.get(), std::string_view(input).substr(head), "document");
      EXPECT_TRUE(written.has_value()) << written.error().chain();
    }
    writer.reset();  // end of the document, also when the filter could not be reached
    filter.join();
    ASSERT_TRUE(reached) << "the filter never started its copy: " << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == input) << "standard output differs from the input";
    std::vector<std::string> left;
    for (std::string name : c.left) {
      if (name.starts_with("{final}")) name.replace(0, 7, final_name.value_or(""));
      left.push_back(name);
    }
    std::ranges::sort(left);
    std::vector<std::string> names;
    for (const fs::path& file : files_in(spool_)) names.push_back(file.filename());
    std::ranges::sort(names);
    EXPECT_EQ(names, left);
  }
}

TEST_F(Prefilter, UnreadableInputFailsTheFilterAndLeavesNoPartialFile) {
  ChildResult result = run({"3", kOwner, "t", "1", "", (dir_.path() / "no-such-document").string()},
                           std::nullopt, "");
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("ERROR: brimtrace-capture:"), std::string::npos) << result.err;
  EXPECT_TRUE(files_in(spool_).empty());
}

// The same program as the capture queue's backend ("brimtrace:/<device-uri>"): a raw job, which
// no filter sees, is copied; every job reaches the device's own backend once, unchanged, with the
// device's URI. The device here is a stand-in that writes what it got to standard output.
class CaptureBackend : public Prefilter {
 protected:
  void SetUp() override {
    Prefilter::SetUp();
    fs::create_directory(backend_.parent_path());
    fs::permissions(backend_.parent_path(), fs::perms(0755));
    fs::copy_file(script_, backend_);
    write_text(backend_.parent_path() / "testdev",
               "#!/bin/sh\nprintf '%s|%s\\n' \"$DEVICE_URI\" \"$*\" >> " + calls_.string() +
                   "\nif [ -n \"$6\" ]; then exec /bin/cat \"$6\"; else exec /bin/cat; fi\n");
    fs::permissions(backend_.parent_path() / "testdev", fs::perms(0755));
    write_text(calls_, "");
    fs::permissions(calls_, fs::perms(0666));
  }

  ChildResult print(const std::vector<std::string>& args, const std::string& content_type,
                    std::string_view input, const std::string& uri) {
    return run(args, content_type, input, backend_, {"DEVICE_URI=" + uri});
  }

  fs::path backend_ = dir_.path() / "backend" / "brimtrace";
  fs::path calls_ = dir_.path() / "device.calls";
};

TEST_F(CaptureBackend, CopiesRawJobsAndForwardsEveryJobOnce) {
  const std::string zpl = "^XA^FO50,50^BCN,100^FD12345^FS^XZ\n" + random_bytes(100000);
  const fs::path document = dir_.path() / "document";
  write_text(document, zpl);
  fs::permissions(document, fs::perms(0644));
  struct Case {
    const char* name;
    const char* content_type;
    bool from_file;
    bool copied;
  };
  const Case cases[] = {
      {"raw job on standard input", "application/vnd.cups-raw", false, true},
      {"raw job as a file", "application/vnd.cups-raw", true, true},
      // The driver's rendering of a filtered job: the pre-filter has copied the original.
      {"filtered job", "application/pdf", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_spool(spool_);
    write_text(calls_, "");
    std::vector<std::string> args{"7", kOwner, "label", "1", "raw"};
    if (c.from_file) args.push_back(document.string());
    ChildResult result =
        print(args, c.content_type, c.from_file ? "" : zpl, "brimtrace:/testdev://printer:9100");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out == zpl) << "the device got other bytes than the job";
    EXPECT_EQ(read_text(calls_), "testdev://printer:9100|7 " + kOwner + " label 1 raw" +
                                     (c.from_file ? " " + document.string() : "") + "\n");
    auto files = files_in(spool_);
    ASSERT_EQ(files.size(), c.copied ? 1u : 0u);
    if (c.copied) {
      EXPECT_TRUE(read_text(files[0]) == zpl) << "the copy differs from the job";
      EXPECT_TRUE(
          std::regex_match(files[0].filename().string(), std::regex("7-label-" + kHex + "\\.zpl")))
          << files[0];
    }
  }
}

TEST_F(CaptureBackend, RefusesDevicesItCannotHandOn) {
  for (const char* uri : {"testdev://printer", "brimtrace:/brimtrace:/testdev://printer",
                          "brimtrace:/../testdev://printer", "brimtrace:/testdev", "brimtrace:/"}) {
    SCOPED_TRACE(uri);
    ChildResult result =
        print({"7", kOwner, "t", "1", ""}, "application/vnd.cups-raw", "^XA^XZ", uri);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ERROR: brimtrace: device URI is not brimtrace:/<device-uri>\n");
    EXPECT_EQ(read_text(calls_), "");
  }
  // Asked for devices to list, it has none of its own.
  ChildResult listed = run({}, std::nullopt, "", backend_, {"DEVICE_URI="});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "");
}

// Each account's prints are its own: as pre-filter and as backend, only the spool owner's jobs are
// copied; any other job prints all the same, byte for byte, with one line in CUPS's log.
TEST_F(CaptureBackend, OnlyTheSpoolOwnersJobsAreCaptured) {
  const std::string pdf = "%PDF-1.4\nlabel\n";
  const std::string not_captured =
      "INFO: brimtrace-capture: not captured: the job belongs to another account than the "
      "capture printer's\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool copied;
  };
  const Case cases[] = {
      {"the owner", {"5", kOwner, "t", "1", ""}, true},
      {"another account", {"5", "nobody", "t", "1", ""}, false},
      {"an account that does not exist", {"5", "no-such-account-here", "t", "1", ""}, false},
      {"no user", {"5", "", "t", "1", ""}, false},
      {"no user argument", {"5"}, false},
  };
  for (bool as_backend : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (as_backend ? ", raw job through the backend" : ""));
      make_spool(spool_);
      ChildResult result = as_backend ? print(c.args, "application/vnd.cups-raw", pdf,
                                              "brimtrace:/testdev://printer")
                                      : run(c.args, "application/pdf", pdf);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, pdf);
      EXPECT_EQ(result.err, c.copied ? "" : not_captured);
      EXPECT_EQ(files_in(spool_).size(), c.copied ? 1u : 0u);
    }
  }
}

TEST(PrefilterText, StartsWithSystemPythonAndUsesFixedSpool) {
  const std::string_view text = prefilter_text();
  EXPECT_TRUE(text.starts_with("#!/usr/bin/python3\n"));
  EXPECT_NE(text.find(kSpoolLine), std::string_view::npos);
  EXPECT_EQ(text.find("environ.get(\"SPOOL"), std::string_view::npos);
}

}  // namespace
}  // namespace brimtrace
