// The CUPS programs translate their output from the desktop's locale; these stand-ins answer in
// German unless the C locale is in force, the way the real ones do on a German desktop.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/forward.h"
#include "printers/cups_admin.h"
#include "printers/discovery.h"
#include "printers/virtual_printer.h"
#include "standin_programs.h"

namespace brimtrace {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::shell_quote;
using testing::StandInPrograms;
using testing::TempDir;

// A pair of shell fragments for one program. The fixture pastes them between `then`, `else` and
// `fi`, so each has to be a complete, non-empty command list.
struct Answer {
  const char* program;
  const char* english;  // what the program says with LC_ALL=C
  const char* german;   // what it says on a German desktop
};

// lpstat picks its reply by its first argument and repeats the queue name it got as $2. lp drains
// its standard input before it answers, so whoever pipes the document in does not meet a closed
// pipe. The administration programs print nothing; `true` fills their branches because the shell
// rejects an empty one.
const Answer kAnswers[] = {
    {"lpstat",
     "case \"$1\" in\n"
     "  -v) echo 'device for BrimTrace-Print: socket://127.0.0.1:9100';"
     " echo 'device for Office: socket://10.0.0.50:9100';;\n"
     "  -p) echo \"printer $2 is idle.  enabled since Mon 14 Dec 2026\";;\n"
     "  -a) echo \"$2 accepting requests since Mon 14 Dec 2026\";;\n"
     "esac",
     "case \"$1\" in\n"
     "  -v) echo 'Gerät für BrimTrace-Print: socket://127.0.0.1:9100';"
     " echo 'Gerät für Office: socket://10.0.0.50:9100';;\n"
     "  -p) echo \"Drucker $2 ist im Leerlauf.  Aktiviert seit Mo 14 Dez 2026\";;\n"
     "  -a) echo \"$2 akzeptiert Anfragen seit Mo 14 Dez 2026\";;\n"
     "esac"},
    {"lp", "/bin/cat >/dev/null; echo 'request id is Office-1 (1 file(s))'",
     "/bin/cat >/dev/null; echo 'Anfrage-ID ist Office-1 (1 Datei(en))'"},
    {"lpadmin", "true", "true"},
    {"cupsenable", "true", "true"},
    {"cupsaccept", "true", "true"},
};

class CupsOnAGermanDesktop : public ::testing::Test {
 protected:
  CupsOnAGermanDesktop() {
    // The note is written before the locale is tested, so a run in the wrong locale is recorded
    // too. `${LC_ALL-unset}` writes "unset" only when the variable is absent; an empty value
    // leaves nothing after the program's name.
    for (const Answer& answer : kAnswers) {
      // Every run also notes the locale it saw, so a program whose output we do not read is
      // checked as well.
      programs_.add(answer.program, "echo \"" + std::string(answer.program) +
                                        " ${LC_ALL-unset}\" >> " + shell_quote(locales_.string()) +
                                        "\nif [ \"$LC_ALL\" = C ]; then\n" + answer.english +
                                        "\nelse\n" + answer.german + "\nfi");
    }
  }

  // One entry per program run, in the order they ran, such as "lpstat C". Each line must end in a
  // newline, as echo writes it, because the scan continues from the newline it finds.
  std::vector<std::string> locales_seen() const {
    std::vector<std::string> lines;
    std::string text = read_text(locales_);
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  TempDir dir_;
  // Built from dir_, so it has to stay declared after it. The constructor body then writes this
  // path into each script.
  std::filesystem::path locales_ = dir_.path() / "locales";
  StandInPrograms programs_;
  ScopedEnv lang_{"LANG", "de_DE.UTF-8"};
  ScopedEnv messages_{"LC_MESSAGES", "de_DE.UTF-8"};
  ScopedEnv all_{"LC_ALL", "de_DE.UTF-8"};
};

TEST_F(CupsOnAGermanDesktop, EveryCupsProgramRunsInTheCLocale) {
  struct Case {
    const char* what;
    std::function<std::string()> run;  // the observable outcome as text
    std::string expected;
    // One entry per expected run, in order and with repeats: the capture printer state takes three
    // lpstat runs.
    std::vector<std::string> programs;
  };
  const std::vector<Case> cases = {
      {"printer list",
       [] {
         // A star marks a virtual queue, so the expected text also shows that the capture queue is
         // told apart from Office.
         auto printers = list_linux_printers();
         if (!printers) return "error: " + printers.error().message();
         std::string names;
         for (const SystemPrinter& p : *printers) names += p.name + (p.isVirtual ? "*," : ",");
         return names;
       },
       "BrimTrace-Print*,Office,",
       {"lpstat"}},
      {"capture printer state",
       [] {
         auto status = virtual_printer_status();
         if (!status) return "error: " + status.error().message();
         return std::string(status->installed ? "ready" : "not ready");
       },
       "ready",
       {"lpstat", "lpstat", "lpstat"}},
      {"queue repair",
       [] {
         std::string outcome;
         for (const char* command : {"cupsenable", "cupsaccept"}) {
           auto repaired = run_cups_repair_command(command);
           outcome += repaired ? "ok," : "error: " + repaired.error().message() + ",";
         }
         return outcome;
       },
       "ok,ok,",
       {"cupsenable", "cupsaccept"}},
      {"printer admin",
       [] {
         auto ran = run_linux_admin("lpadmin", {"-x", "Old"}, "lpadmin");
         return std::string(ran ? "ok" : "error: " + ran.error().message());
       },
       "ok",
       {"lpadmin"}},
      {"forward to a CUPS queue",
       [] {
         const ForwardOutcome outcome = forward_to_system_printer("Office", "^XA^XZ");
         return outcome.forwarded ? std::string("forwarded") : "error: " + *outcome.error;
       },
       "forwarded",
       {"lp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The scripts append to this file, so without the removal a case would also see the runs of
    // the cases before it.
    std::filesystem::remove(locales_);
    EXPECT_EQ(c.run(), c.expected);
    std::vector<std::string> expected_locales;
    for (const std::string& program : c.programs) expected_locales.push_back(program + " C");
    EXPECT_EQ(locales_seen(), expected_locales);
  }
}

}  // namespace
}  // namespace brimtrace
