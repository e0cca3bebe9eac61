#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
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

  ChildResult run(const std::vector<std::string>& filter_args,
                  std::optional<std::string> content_type, std::string_view input) {
    std::vector<std::string> args;
    std::string program = "/usr/bin/env";
    if (::geteuid() == 0) {
      program = "/usr/bin/setpriv";
      args = {"--reuid=lp", "--regid=lp", "--clear-groups", "/usr/bin/env"};
    }
    args.push_back("-i");
    if (content_type) args.push_back("CONTENT_TYPE=" + *content_type);
    args.push_back("/usr/bin/python3");
    args.push_back(script_.string());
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
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class CaptureFileNames : public Prefilter, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CaptureFileNames, StoresOneFinishedCopyUnderItsName) {
  const std::string input = "%PDF-1.4\nlabel\n";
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
                 {"17", "alice", "Invoice #42 (copy)", "1", ""},
                 std::nullopt,
                 "17-Invoice-42-copy-" + kHex + "\\.pdf"},
        NameCase{"BlankTitle",
                 {"17", "alice", "   ", "1", ""},
                 std::nullopt,
                 "17-job-" + kHex + "\\.pdf"},
        NameCase{"NonAsciiTitle",
                 {"17", "alice", "ÄÖÜß", "1", ""},
                 std::nullopt,
                 "17-job-" + kHex + "\\.pdf"},
        NameCase{"NoTitleArgument", {"17", "alice"}, std::nullopt, "17-print-" + kHex + "\\.pdf"},
        NameCase{"NoArguments", {}, std::nullopt, "job-print-" + kHex + "\\.pdf"},
        NameCase{
            "EmptyJobId", {"", "alice", "t", "1", ""}, std::nullopt, "job-t-" + kHex + "\\.pdf"},
        NameCase{"SlashesStayInsideTheSpool",
                 {"../17", "alice", "/etc/passwd", "1", ""},
                 std::nullopt,
                 "\\.\\.-17-etc-passwd-" + kHex + "\\.pdf"},
        NameCase{"TitleCutAt80",
                 {"1", "u", std::string(100, 'a'), "1", ""},
                 std::nullopt,
                 "1-" + std::string(80, 'a') + "-" + kHex + "\\.pdf"},
        NameCase{"CutAfterTrimKeepsDash",
                 {"1", "u", std::string(79, 'a') + "!" + "bbbb", "1", ""},
                 std::nullopt,
                 "1-" + std::string(79, 'a') + "--" + kHex + "\\.pdf"},
        NameCase{"PostScript",
                 {"5", "u", "t", "1", ""},
                 "application/postscript",
                 "5-t-" + kHex + "\\.ps"},
        NameCase{"Png", {"5", "u", "t", "1", ""}, "image/png", "5-t-" + kHex + "\\.png"},
        NameCase{"Jpeg", {"5", "u", "t", "1", ""}, "image/jpeg", "5-t-" + kHex + "\\.jpg"},
        NameCase{"OtherType",
                 {"5", "u", "t", "1", ""},
                 "application/vnd.cups-raw",
                 "5-t-" + kHex + "\\.dat"},
        NameCase{"EmptyType", {"5", "u", "t", "1", ""}, "", "5-t-" + kHex + "\\.dat"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Prefilter, CopiesLargeJobFromStandardInputOrFile) {
  const std::string input = random_bytes(200 * 1024 + 17);
  const fs::path document = dir_.path() / "document";
  write_text(document, input);
  fs::permissions(document, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "file argument" : "standard input");
    make_spool(spool_);
    std::vector<std::string> args{"3", "u", "t", "1", ""};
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
    ChildResult result = run({"3", "u", "t", "1", ""}, std::nullopt, input);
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
    std::thread filter([&] { result = run({"3", "u", "t", "1", "", document.string()}, {}, ""); });
    UniqueFd writer = wait_until(
        [&] { return UniqueFd(::open(document.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });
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
      auto written = write_all(writer.get(), input, "document");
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
  ChildResult result =
      run({"3", "u", "t", "1", "", (dir_.path() / "no-such-document").string()}, std::nullopt, "");
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("ERROR: brimtrace-capture:"), std::string::npos) << result.err;
  EXPECT_TRUE(files_in(spool_).empty());
}

TEST(PrefilterText, StartsWithSystemPythonAndUsesFixedSpool) {
  const std::string_view text = prefilter_text();
  EXPECT_TRUE(text.starts_with("#!/usr/bin/python3\n"));
  EXPECT_NE(text.find(kSpoolLine), std::string_view::npos);
  EXPECT_EQ(text.find("environ.get(\"SPOOL"), std::string_view::npos);
}

}  // namespace
}  // namespace brimtrace
