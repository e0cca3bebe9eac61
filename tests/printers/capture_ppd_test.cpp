/*
 * Derives capture PPDs from small printer PPDs and checks the resulting text, the temporary file
 * that holds it and the errors. The fixture gives build_brimtrace_ppd a CUPS folder of its own and
 * points TMPDIR at a second folder, so what is read and what is left behind can both be inspected.
 * A table covers the text rules, and each of its runs ends by dropping the returned handle to see
 * the file deleted. The remaining tests cover bad sources and a missing temporary folder.
 */
#include "printers/capture_ppd.h"

#include <gtest/gtest.h>

#include <regex>

#include "standin_programs.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

const std::string kCapture =
    "*% BrimTrace original-document capture before printer rendering\n"
    "*cupsPreFilter: \"application/pdf 0 brimtrace-capture\"\n";

class DerivedPpd : public ::testing::Test {
 protected:
  // The PPD folder sits one level below ppds_, which leaves room beside it for a PPD that a "../"
  // name could reach.
  DerivedPpd() {
    fs::create_directories(temp_.path() / "tmp");
    fs::create_directories(paths_.cups_ppd_dir);
  }

  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(temp_.path() / "tmp")) files.push_back(entry);
    return files;
  }

  TempDir ppds_;
  TempDir temp_;
  // Needs temp_ to be initialised first, so it must stay below it.
  ScopedEnv tmpdir_{"TMPDIR", (temp_.path() / "tmp").string()};
  SystemPaths paths_{.cups_ppd_dir = ppds_.path() / "ppd"};
};

struct PpdCase {
  const char* name;
  std::string source;
  std::string derived;
};

void PrintTo(const PpdCase& c, std::ostream* os) { *os << c.name; }

class DerivedPpdTable : public DerivedPpd, public ::testing::WithParamInterface<PpdCase> {};

TEST_P(DerivedPpdTable, InsertsCaptureLinesBeforeLastEndComment) {
  write_text(paths_.cups_ppd_dir / "Zebra.ppd", GetParam().source);
  auto file = build_brimtrace_ppd("Zebra", paths_);
  ASSERT_TRUE(file.has_value()) << file.error().chain();
  EXPECT_EQ(file->path().parent_path(), temp_.path() / "tmp");
  // The random part has the form of a version 4 UUID: a fixed 4 opens the third group, and 8, 9, a
  // or b the fourth.
  EXPECT_TRUE(std::regex_match(file->path().filename().string(),
                               std::regex("brimtrace-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab]"
                                          "[0-9a-f]{3}-[0-9a-f]{12}\\.ppd")))
      << file->path();
  EXPECT_EQ(read_text(file->path()), GetParam().derived);
  // Copied first, because the next line destroys the object that holds the path.
  const fs::path written = file->path();
  file = std::unexpected(Error("dropped"));
  EXPECT_FALSE(fs::exists(written)) << "the derived PPD outlived its owner";
}

// In TwoEndComments the lines go before "*% End two", not "*% End one", and the missing final
// newline is added. An earlier capture line is dropped, so deriving twice does not stack it, while
// another filter's line stays. An empty source counts as one empty line, hence the leading
// newline. The names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    CapturePpd, DerivedPpdTable,
    ::testing::Values(
        PpdCase{"EndComment",
                "*PPD-Adobe: \"4.3\"\n*ModelName: \"Zebra\"\n*% End of zebra.ppd, 1 bytes.\n",
                "*PPD-Adobe: \"4.3\"\n*ModelName: \"Zebra\"\n" + kCapture +
                    "*% End of zebra.ppd, 1 bytes.\n"},
        PpdCase{"TwoEndComments", "*% End one\n*A: 1\n*% End two\n*B: 2",
                "*% End one\n*A: 1\n" + kCapture + "*% End two\n*B: 2\n"},
        PpdCase{"NoEndComment", "*A: 1\n*B: 2", "*A: 1\n*B: 2\n" + kCapture},
        PpdCase{"CarriageReturnLineEnds", "*A: 1\r\n*% End\r\n", "*A: 1\n" + kCapture + "*% End\n"},
        PpdCase{"EarlierCaptureLinesDropped",
                "*A: 1\n*cupsPreFilter: \"application/pdf 0 brimtrace-capture\"\n"
                "*cupsPreFilter: \"application/vnd.cups-pdf 0 other\"\n*% End\n",
                "*A: 1\n*cupsPreFilter: \"application/vnd.cups-pdf 0 other\"\n" + kCapture +
                    "*% End\n"},
        PpdCase{"EmptySource", "", "\n" + kCapture}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DerivedPpd, SourceProblems) {
  write_text(paths_.cups_ppd_dir / "Latin.ppd",
             "*ModelName: \"Stra\xDF"
             "e\"\n*% End\n");
  // This file does exist, so the "not found" answer for "../outside" shows that the name itself
  // was turned down.
  write_text(ppds_.path() / "outside.ppd", "*% End\n");
  const std::string not_found_tail =
      "' was not found; BrimTrace needs the installed printer definition to preserve browser "
      "print capabilities";
  struct Case {
    const char* queue;
    std::string message;
  };
  const Case cases[] = {
      {"Missing", "CUPS PPD for 'Missing" + not_found_tail},
      {"Latin", "read target printer PPD " + (paths_.cups_ppd_dir / "Latin.ppd").string()},
      // A name with a slash would reach a PPD outside the CUPS folder; no queue has one.
      {"../outside", "CUPS PPD for '../outside" + not_found_tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    auto file = build_brimtrace_ppd(c.queue, paths_);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message(), c.message);
    // A source that cannot be used must not leave a started PPD in the temporary folder.
    EXPECT_TRUE(temp_files().empty());
  }
}

TEST_F(DerivedPpd, UnwritableTemporaryFolder) {
  write_text(paths_.cups_ppd_dir / "Zebra.ppd", "*% End\n");
  // Replaces the fixture's TMPDIR for this test with a folder that is never created.
  ScopedEnv missing_tmp("TMPDIR", (temp_.path() / "no-such-folder").string());
  auto file = build_brimtrace_ppd("Zebra", paths_);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message(), "write BrimTrace derived PPD");
  // The message names only the step, so the underlying reason has to be kept as the cause.
  ASSERT_NE(file.error().cause(), nullptr);
}

}  // namespace
}  // namespace brimtrace
