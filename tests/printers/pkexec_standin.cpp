// A pkexec for tests, installed setuid root by the test that uses it: it does what polkit does
// once an administrator approved, for the one program the capture printer's action names. Before
// that it plays the desktop account's other processes during the approval dialog: every regular
// file the caller owns in its temporary folder and in /tmp is overwritten. It appends its
// arguments to "pkexec.log" beside itself.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kHelper = "/usr/libexec/brimtrace-print/brimtrace-print-admin";
constexpr const char kMeddled[] = "MEDDLED\n";

void meddle_with(const std::string& folder, uid_t caller) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string path = folder + "/" + entry->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != caller) continue;
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::write(fd, kMeddled, sizeof kMeddled - 1) < 0) std::perror(path.c_str());
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const uid_t caller = ::getuid();
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 127;
  std::string log_path(self);
  log_path = log_path.substr(0, log_path.rfind('/')) + "/pkexec.log";
  if (FILE* log = std::fopen(log_path.c_str(), "a")) {
    std::fprintf(log, "pkexec");
    for (int i = 1; i < argc; ++i) std::fprintf(log, " %s", argv[i]);
    std::fprintf(log, " (uid %u)\n", static_cast<unsigned>(caller));
    std::fclose(log);
  }

  // With the caller's rights only, as the caller's own processes would.
  if (::seteuid(caller) != 0) return 127;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') meddle_with(tmpdir, caller);
  meddle_with("/tmp", caller);
  if (::seteuid(0) != 0) return 127;

  // polkit's action covers this program only.
  if (argc < 2 || std::strcmp(argv[1], kHelper) != 0) return 127;
  if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(0) != 0) return 127;
  const std::string uid = "PKEXEC_UID=" + std::to_string(caller);
  char* environment[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                         const_cast<char*>(uid.c_str()), nullptr};
  ::execve(kHelper, argv + 1, environment);
  std::perror(kHelper);
  return 127;
}
