/*
 * Checks how CUPS queues are read from `lpstat -v` and turned into printer records. Most tests put
 * a scripted lpstat in place with fixed output, error text and exit status, call
 * list_linux_printers(), and compare the whole list as JSON or the exact error message. The script
 * has to be in place before the listing call, and leaving it out is itself a case. The last test
 * makes queues in the real CUPS and needs a running cupsd and the right to add printers.
 */
#include "printers/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/child_process.h"
#include "standin_programs.h"

namespace brimtrace {
namespace {

using testing::shell_quote;
using testing::StandInPrograms;
using testing::TempDir;
using testing::write_text;

// Compact JSON lets one string comparison cover the order of the printers as well as their fields.
std::string listed_json(const std::vector<SystemPrinter>& printers) {
  ordered_json list = ordered_json::array();
  for (const SystemPrinter& printer : printers) list.push_back(to_json(printer));
  return compact(list);
}

// A stand-in lpstat that prints fixed output and error text and ends with a fixed status.
class StandInLpstat : public ::testing::Test {
 protected:
  // The texts go through files and cat rather than into the script, so carriage returns, invalid
  // UTF-8 and a missing last newline reach the reader byte for byte.
  void answer(const std::string& out, const std::string& err = "", int status = 0) {
    write_text(data_.path() / "out", out);
    write_text(data_.path() / "err", err);
    programs_.add("lpstat", "/bin/cat " + shell_quote((data_.path() / "out").string()) +
                                "\n/bin/cat " + shell_quote((data_.path() / "err").string()) +
                                " >&2\nexit " + std::to_string(status));
  }

  TempDir data_;
  StandInPrograms programs_;
};

struct ListingCase {
  const char* name;
  std::string output;
  std::string expected_json;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of a dump of the struct.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class ListingTable : public StandInLpstat, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingTable, ParsesLpstatDeviceLines) {
  answer(GetParam().output);
  auto printers = list_linux_printers();
  ASSERT_TRUE(printers.has_value()) << printers.error().chain();
  EXPECT_EQ(listed_json(*printers), GetParam().expected_json);
  // Exactly one run is expected, so a second lpstat query per listing would fail here.
  EXPECT_EQ(programs_.log(), std::vector<std::string>{"lpstat -v"});
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, ListingTable,
    ::testing::Values(
        ListingCase{
            "SocketEndpoints",
            "device for lab1: socket://10.0.0.50\n"
            "device for lab2: socket://10.0.0.50:9101/queue\n"
            "device for lab3: socket://printer.local\n"
            "device for lab4: socket://\n"
            "device for lab5: socket://[fe80::1]\n"
            "device for office: ipp://10.0.0.9/ipp/print\n",
            R"([{"name":"lab1","driver":"","port":"socket://10.0.0.50","address":"10.0.0.50:9100","isVirtual":false},)"
            R"({"name":"lab2","driver":"","port":"socket://10.0.0.50:9101/queue","address":"10.0.0.50:9101","isVirtual":false},)"
            R"({"name":"lab3","driver":"","port":"socket://printer.local","address":"printer.local:9100","isVirtual":false},)"
            R"({"name":"lab4","driver":"","port":"socket://","address":null,"isVirtual":false},)"
            R"({"name":"lab5","driver":"","port":"socket://[fe80::1]","address":"[fe80::1]","isVirtual":false},)"
            R"({"name":"office","driver":"","port":"ipp://10.0.0.9/ipp/print","address":null,"isVirtual":false}])"},
        ListingCase{
            "SkipsNullDevicesAndForeignLines",
            "device for discard: file:///dev/null\n"
            "device for discard2: ///dev/null\n"
            "device for lab:socket://10.0.0.50\n"
            "Device for lab: socket://10.0.0.50\n"
            " device for lab: socket://10.0.0.50\n"
            "Gerät für lab: socket://10.0.0.50\n"
            "périphérique pour lab : socket://10.0.0.50\n"
            "device for lab: usb://Zebra/ZD420?serial=1\n",
            R"([{"name":"lab","driver":"","port":"usb://Zebra/ZD420?serial=1","address":null,"isVirtual":false}])"},
        ListingCase{
            "CaptureQueueInEitherSpelling",
            "device for BrimTrace-Print: socket://10.0.0.50\n"
            "device for brimtrace-print: socket://10.0.0.51\n"
            "device for BrimTrace-Printer: socket://10.0.0.52\n",
            R"([{"name":"BrimTrace-Print","driver":"","port":"socket://10.0.0.50","address":"10.0.0.50:9100","isVirtual":true},)"
            R"({"name":"brimtrace-print","driver":"","port":"socket://10.0.0.51","address":"10.0.0.51:9100","isVirtual":true},)"
            R"({"name":"BrimTrace-Printer","driver":"","port":"socket://10.0.0.52","address":"10.0.0.52:9100","isVirtual":false}])"},
        // The capture queue prints through its capture backend: the device behind it counts.
        ListingCase{
            "CaptureBackendShowsTheDeviceBehindIt",
            "device for BrimTrace-Print: brimtrace:/socket://10.0.0.50:9101\n",
            R"([{"name":"BrimTrace-Print","driver":"","port":"socket://10.0.0.50:9101","address":"10.0.0.50:9101","isVirtual":true}])"},
        ListingCase{
            "CarriageReturnsAndLastLineWithoutFeed",
            "device for b: ipp://h/b\r\ndevice for a: socket://10.0.0.50\r\n"
            "device for c: ipp://h/c",
            R"([{"name":"a","driver":"","port":"socket://10.0.0.50","address":"10.0.0.50:9100","isVirtual":false},)"
            R"({"name":"b","driver":"","port":"ipp://h/b","address":null,"isVirtual":false},)"
            R"({"name":"c","driver":"","port":"ipp://h/c","address":null,"isVirtual":false}])"},
        ListingCase{
            "StableCaseInsensitiveOrder",
            "device for beta: ipp://h/1\ndevice for Alpha: ipp://h/2\n"
            "device for alpha: ipp://h/3\ndevice for alphabet: ipp://h/4\n",
            R"([{"name":"Alpha","driver":"","port":"ipp://h/2","address":null,"isVirtual":false},)"
            R"({"name":"alpha","driver":"","port":"ipp://h/3","address":null,"isVirtual":false},)"
            R"({"name":"alphabet","driver":"","port":"ipp://h/4","address":null,"isVirtual":false},)"
            R"({"name":"beta","driver":"","port":"ipp://h/1","address":null,"isVirtual":false}])"},
        // Full lower-casing turns İ into i and a combining dot, which sorts after "iz"; code
        // point order puts É after every ASCII letter.
        ListingCase{
            "UnicodeLowerCaseKeys",
            "device for Émile: ipp://h/1\ndevice for zeta: ipp://h/2\n"
            "device for İz: ipp://h/3\ndevice for iz: ipp://h/4\n"
            "device for ALPHA: ipp://h/5\n",
            R"([{"name":"ALPHA","driver":"","port":"ipp://h/5","address":null,"isVirtual":false},)"
            R"({"name":"iz","driver":"","port":"ipp://h/4","address":null,"isVirtual":false},)"
            R"({"name":"İz","driver":"","port":"ipp://h/3","address":null,"isVirtual":false},)"
            R"({"name":"zeta","driver":"","port":"ipp://h/2","address":null,"isVirtual":false},)"
            R"({"name":"Émile","driver":"","port":"ipp://h/1","address":null,"isVirtual":false}])"},
        ListingCase{
            "InvalidUtf8Replaced", "device for caf\xE9: ipp://h/1\n",
            R"([{"name":"caf�","driver":"","port":"ipp://h/1","address":null,"isVirtual":false}])"},
        ListingCase{"NoOutput", "", "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandInLpstat, FailureCarriesTrimmedErrorText) {
  // The output holds a well-formed device line on purpose: with status 1 it must not be returned
  // as a partial list.
  answer("device for lab: socket://10.0.0.50\n",
         "  \n lpstat: Unable to connect to server: Connection refused \n\n", 1);
  auto printers = list_linux_printers();
  ASSERT_FALSE(printers.has_value());
  EXPECT_EQ(printers.error().message(),
            "CUPS printer query failed: lpstat: Unable to connect to server: Connection refused");
}

// CUPS answers a machine without queues with status 1; that is an empty list.
TEST_F(StandInLpstat, NoDestinationsIsAnEmptyList) {
  // The status is 1 here as in the failure case above, so the status alone cannot decide between
  // an error and an empty list.
  answer("", "lpstat: No destinations added.\n", 1);
  auto printers = list_linux_printers();
  ASSERT_TRUE(printers.has_value()) << printers.error().chain();
  EXPECT_TRUE(printers->empty());
}

TEST_F(StandInLpstat, MissingLpstatMeansMissingClientTools) {
  auto printers = list_linux_printers();
  ASSERT_FALSE(printers.has_value());
  EXPECT_EQ(printers.error().message(),
            "CUPS client tools are missing. Install the cups-client package, then reopen "
            "BrimTrace Print.");
}

TEST_F(StandInLpstat, LpstatThatCannotStart) {
  answer("");
  // The file exists but has no execute bit, which stops even root from running it. That keeps this
  // case apart from a missing program: the message names the step that failed, and the cause must
  // be set.
  std::filesystem::permissions(programs_.bin() / "lpstat", std::filesystem::perms::owner_read);
  auto printers = list_linux_printers();
  ASSERT_FALSE(printers.has_value());
  EXPECT_EQ(printers.error().message(), "query CUPS printers with lpstat");
  ASSERT_NE(printers.error().cause(), nullptr);
}

// Queues made in the real CUPS, removed again whatever the test does.
class RealQueues {
 public:
  ~RealQueues() {
    // Results are ignored because the list can name a queue that was never made, and cleanup must
    // go on to the next one.
    for (const std::string& name : names_) (void)run_child("lpadmin", {"-x", name});
  }
  void add(const std::string& name, const std::string& device) {
    // Recorded before lpadmin runs, so a queue left behind by a failed call is removed as well.
    names_.push_back(name);
    auto made =
        run_child("lpadmin", {"-p", name, "-E", "-v", device, "-m", "drv:///sample.drv/zebra.ppd"});
    // A fatal assertion returns from this function only; the calling test carries on with its next
    // line.
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error().error.chain());
  }

 private:
  std::vector<std::string> names_;
};

bool cups_running() {
  auto state = run_child("lpstat", {"-r"});
  // "is not running" does not contain "is running", so a stopped scheduler does not match.
  return state && state->success() && state->out.find("is running") != std::string::npos;
}

TEST(RealCupsDiscovery, ListsSocketQueueAndDropsNullDevice) {
  if (!cups_running()) {
    // With CI set to "true" a missing cupsd is a failure, so the test cannot drop out unnoticed
    // there; elsewhere it is skipped.
    if (const char* ci = ::getenv("CI"); ci && std::string(ci) == "true") {
      FAIL() << "cupsd is not running";
    }
    GTEST_SKIP() << "cupsd is not running";
  }
  // The process id keeps these queues apart from the machine's own and from those of another test
  // run at the same time.
  const std::string prefix = "prn-disc-" + std::to_string(::getpid());
  RealQueues queues;
  // The port differs from the default 9100, so the expected address shows that it came from the
  // device.
  queues.add(prefix + "-Socket", "socket://127.0.0.1:9");
  queues.add(prefix + "-null", "file:///dev/null");

  auto printers = list_linux_printers();
  ASSERT_TRUE(printers.has_value()) << printers.error().chain();
  std::vector<SystemPrinter> ours;
  // The machine may have other queues, so only those with this run's prefix are compared. Of the
  // two made above, just the socket queue may remain.
  for (const SystemPrinter& printer : *printers) {
    if (printer.name.starts_with(prefix)) ours.push_back(printer);
  }
  EXPECT_EQ(
      listed_json(ours),
      R"([{"name":")" + prefix +
          R"(-Socket","driver":"","port":"socket://127.0.0.1:9","address":"127.0.0.1:9","isVirtual":false}])");
}

}  // namespace
}  // namespace brimtrace
