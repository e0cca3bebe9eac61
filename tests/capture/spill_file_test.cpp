// The spill file a RAW job for a CUPS queue goes through, in whatever TMPDIR says.
#include "capture/spill_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

#include "base/descriptors.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

// Sets TMPDIR for one case and puts back what was there.
class TmpdirFor {
 public:
  explicit TmpdirFor(const std::optional<std::string>& value) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpdirFor() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(SpillFileTest, FollowsTmpdirAndAMissingFolderIsAnErrorNotAnException) {
  testing::TempDir tmp;
  const std::string missing = (tmp.path() / "no-such-folder").string();
  struct Case {
    std::optional<std::string> tmpdir;
    std::string error;  // empty: the bytes come back
  } cases[] = {
      {tmp.path().string(), ""},
      {std::nullopt, ""},  // the system's folder
      {"", ""},
      {missing, "open a temporary file in " + missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    TmpdirFor tmpdir(c.tmpdir);
    SpillFile spill;
    Result<void> appended = spill.append("^XA^FDspilled^FS^XZ");
    if (!c.error.empty()) {
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(appended) << appended.error().chain();
    Result<int> fd = spill.rewound();
    ASSERT_TRUE(fd) << fd.error().chain();
    std::array<char, 64> buffer{};
    Result<size_t> got = read_some(*fd, buffer, "spill");
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer.data(), *got), "^XA^FDspilled^FS^XZ");
  }
}

}  // namespace
}  // namespace brimtrace
