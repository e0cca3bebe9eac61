// The label corpus that the window's previews are checked against: expected.json beside the
// labels must say exactly what extraction finds in each label, in job order, so that "the picture
// scans as the extracted barcodes" (tests/web/label_corpus.test.mjs) means what it says.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "model/json_forms.h"
#include "support/test_support.h"
#include "zpl/extract_barcodes.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(BRIMTRACE_FIXTURES_DIR) / "labels";

TEST(LabelCorpusTest, ExpectedValuesAreWhatExtractionFinds) {
  const ordered_json expected = ordered_json::parse(testing::read_text(kCorpus / "expected.json"));
  std::set<std::string> labels;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (entry.path().extension() == ".zpl") labels.insert(entry.path().filename().string());
  }
  ASSERT_GE(labels.size(), 30u);
  std::set<std::string> listed;
  for (const auto& [file, codes] : expected.items()) listed.insert(file);
  EXPECT_EQ(listed, labels) << "every label has its expected values, and only those";

  for (const std::string& file : labels) {
    SCOPED_TRACE(file);
    if (!expected.contains(file)) continue;
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& code : expected[file]) want.emplace_back(code["format"], code["value"]);
    std::vector<std::pair<std::string, std::string>> found;
    for (const DecodedBarcode& code : extract_barcodes(testing::read_text(kCorpus / file))) {
      found.emplace_back(code.format, code.value);
    }
    EXPECT_EQ(found, want);
  }
}

}  // namespace
}  // namespace brimtrace
