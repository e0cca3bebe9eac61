/*
 * Checks when package_kind reports "deb" for a program path and a dpkg info folder. One program is
 * built in a temporary tree with a linked "bin", and each case gets its own info folder with a
 * different package list, so that the answer depends on the list's file name, the path listed and
 * the path the program is run as.
 */
#include "updater/package_kind.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(PackageKind, IsDebOnlyWhenTheDebianPackageListsTheProgram) {
  TempDir dir;
  // A tree like a merged /usr: "bin" is a link to "usr/bin", where the program is.
  const fs::path usr_bin = dir.path() / "usr" / "bin";
  fs::create_directories(usr_bin);
  // The target is relative to the folder holding the link, so it resolves inside the temporary
  // tree.
  fs::create_directory_symlink("usr/bin", dir.path() / "bin");
  const fs::path program = usr_bin / "brimtrace-print";
  write_text(program, "#!/bin/sh\n");
  const std::string program_text = program.string();
  const std::string via_link = (dir.path() / "bin" / "brimtrace-print").string();

  struct Case {
    const char* name;
    const char* list_file;  // nullptr: no dpkg database at all
    std::string list;
    std::string run_as;
    bool deb;
  };
  const Case cases[] = {
      {"listed", "brimtrace-print.list", "/.\n/usr\n" + program_text + "\n", program_text, true},
      {"listed under the other path of a merged /usr", "brimtrace-print.list", via_link + "\n",
       program_text, true},
      {"started through the link", "brimtrace-print.list", program_text + "\n", via_link, true},
      {"list with an architecture", "brimtrace-print:amd64.list", program_text + "\n", program_text,
       true},
      {"package installed, program elsewhere", "brimtrace-print.list", "/usr/bin/brimtrace-print\n",
       program_text, false},
      {"another package's list", "brimtrace-print-extras.list", program_text + "\n", program_text,
       false},
      {"no dpkg database", nullptr, "", program_text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a list file this folder is never created, so package_kind gets a path that does not
    // exist. A slash in a case name just makes a deeper folder.
    const fs::path info = dir.path() / "info" / c.name;
    if (c.list_file != nullptr) {
      fs::create_directories(info);
      // This list names the very program under test, so accepting a match from any package would
      // break the cases that expect no kind.
      write_text(info / "cups-client.list", program_text + "\n");  // other packages are ignored
      write_text(info / c.list_file, c.list);
    }
    auto kind = package_kind(c.run_as, info);
    EXPECT_EQ(kind, c.deb ? std::optional<std::string>("deb") : std::nullopt);
  }
}

}  // namespace
}  // namespace brimtrace
