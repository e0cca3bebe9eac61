// The recent job list outlives a restart through jobs.json, and the counters count every job.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/json_forms.h"
#include "state/shared_state.h"
#include "support/test_support.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::RecordingEvents;
using testing::TempDir;
using testing::write_text;

// Takes the recent job list through restarts: a test fills one SharedState, then loads another
// from the same folder and looks at what came back. The list is newest first, so the ids given to
// the jobs show both the order and which ones were dropped. Further tests cover damaged or
// half-written files, and how the barcode and unforwarded counters move as jobs are pushed and
// resent.
class JobHistoryTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "data"; }
  fs::path jobs_file() const { return dir() / "jobs.json"; }

  SharedState load_ok() {
    auto state = SharedState::load(dir());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(state) << state.error().chain();
    return std::move(*state);
  }
  // Everything that varies follows from the arguments: job("first", 2) gets the barcodes first-0
  // and first-1. A job that was not forwarded also carries an error text, so both forms of that
  // field are covered.
  static JobSummary job(const std::string& id, size_t barcodes = 0, bool forwarded = false) {
    JobSummary job;
    job.id = id;
    job.source = "raw-proxy";
    job.label = "label " + id;
    job.bytes = 4;
    for (size_t i = 0; i < barcodes; ++i)
      job.barcodes.push_back({"CODE_128", id + "-" + std::to_string(i)});
    job.capturedAt = "2026-12-15T05:00:00Z";
    job.forwarded = forwarded;
    if (!forwarded) job.error = "forward connect failed: Connection refused";
    job.notes = {"a note"};
    return job;
  }
  static std::vector<std::string> ids(const std::vector<JobSummary>& jobs) {
    std::vector<std::string> out;
    for (const JobSummary& j : jobs) out.push_back(j.id);
    return out;
  }
  // The data folder must exist, since iterating over a missing one throws. The order of the result
  // is unspecified, so use an element only after checking that there is exactly one.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.path().filename().string().starts_with("jobs.json.unreadable-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  TempDir tmp_;
  RecordingEvents events_;
};

TEST_F(JobHistoryTest, SummariesSurviveARestartWithoutTheirBytes) {
  const JobSummary first = job("first", 2);
  {
    // This state ends with the block, so the one loaded below can know the jobs only from the
    // disk.
    SharedState state = load_ok();
    state.push_job(events_, first, "^XA^XZ");
    state.push_job(events_, job("second", 0, true), "^XA^XZ");
  }
  struct stat st {};
  ASSERT_EQ(::stat(jobs_file().c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits too, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600);

  SharedState state = load_ok();
  const std::vector<JobSummary> jobs = state.jobs();
  ASSERT_EQ(ids(jobs), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(to_json(jobs[1]), to_json(first));  // every field as it was
  EXPECT_FALSE(state.job_bytes("first"));       // the bytes never reach the disk
  // ^XA opens the bytes pushed with both jobs, so finding it anywhere in the file would mean that
  // label data was written.
  EXPECT_EQ(read_text(jobs_file()).find("^XA"), std::string::npos);
  // Restored jobs were counted by the run that captured them.
  EXPECT_EQ(state.job_counters().barcodes, 0u);
}

TEST_F(JobHistoryTest, KeepsTheNewestTwoHundred) {
  {
    SharedState state = load_ok();
    for (int i = 0; i < 205; ++i) state.push_job(events_, job(std::to_string(i)));
    ASSERT_TRUE(state.persist_jobs());
  }
  const std::vector<JobSummary> jobs = load_ok().jobs();
  ASSERT_EQ(jobs.size(), 200u);
  // Ids 0 to 204 were pushed; keeping 200 drops 0 to 4, which leaves 204 in front and 5 at the
  // back.
  EXPECT_EQ(jobs.front().id, "204");
  EXPECT_EQ(jobs.back().id, "5");

  // A longer file (written by hand, or by another version) is cut to the same limit.
  ordered_json list = ordered_json::array();
  for (int i = 0; i < 250; ++i) list.push_back(to_json(job(std::to_string(i))));
  write_text(jobs_file(), compact(list));
  EXPECT_EQ(load_ok().jobs().size(), 200u);
}

TEST_F(JobHistoryTest, ATornTemporaryFileNeverReplacesTheGoodOne) {
  {
    SharedState state = load_ok();
    state.push_job(events_, job("kept"));
  }
  const std::string good = read_text(jobs_file());
  // What a crash in the middle of a write leaves: a short temporary file beside the good one.
  write_text(dir() / "jobs.tmp", good.substr(0, good.size() / 2));
  {
    SharedState state = load_ok();
    EXPECT_EQ(ids(state.jobs()), std::vector<std::string>{"kept"});
    state.push_job(events_, job("next"));
  }
  // The next write goes through the temporary file again and leaves it complete or gone.
  EXPECT_EQ(ids(load_ok().jobs()), (std::vector<std::string>{"next", "kept"}));
  // The torn temporary file was not mistaken for a damaged jobs.json, which would have been set
  // aside.
  EXPECT_TRUE(set_aside().empty());
}

TEST_F(JobHistoryTest, AnUnreadableFileIsSetAsideAndTheListStartsEmpty) {
  // In turn: broken syntax, an object where a list belongs, a negative byte count, and a key that
  // appears twice in one job.
  const std::string contents[] = {
      "{not json",
      R"({"id":"x"})",
      R"([{"id":"x","source":"s","label":"l","bytes":-1,"barcodes":[],"capturedAt":"t","forwarded":false,"error":null,"notes":[]}])",
      R"([{"id":"x","id":"y","source":"s","label":"l","bytes":1,"barcodes":[],"capturedAt":"t","forwarded":false,"error":null,"notes":[]}])",
  };
  for (const std::string& content : contents) {
    // Emptied for each content, so that the single file expected below can come only from this
    // round.
    fs::remove_all(dir());
    fs::create_directories(dir());
    write_text(jobs_file(), content);
    SharedState state = load_ok();
    EXPECT_TRUE(state.jobs().empty()) << content;
    const auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u) << content;
    EXPECT_EQ(read_text(aside[0]), content);
  }
}

TEST_F(JobHistoryTest, CountersCoverEveryJobSinceStart) {
  SharedState state = load_ok();
  // More jobs than the list holds: the barcodes of the jobs that left still count.
  for (int i = 0; i < 201; ++i) state.push_job(events_, job(std::to_string(i), 1, true), "b");
  // 201 jobs with one barcode each: the list stops at 200, while the counter goes on to 201.
  EXPECT_EQ(state.jobs_count(), 200u);
  EXPECT_EQ(state.job_counters().barcodes, 201u);

  struct Step {
    const char* what;
    std::function<void()> act;
    // The total expected after the step, not the change it makes.
    uint64_t unforwarded;
  };
  const std::vector<Step> steps = {
      {"not forwarded with no printer chosen", [&] { state.push_job(events_, job("a"), "b"); }, 0},
      {"choose a printer",
       [&] { state.update_config([](AppConfig& c) { c.forwardAddr = "127.0.0.1:9"; }); }, 0},
      {"a missed job", [&] { state.push_job(events_, job("b"), "b"); }, 1},
      {"another", [&] { state.push_job(events_, job("c"), "b"); }, 2},
      {"a route failure without bytes is no missed label",
       [&] { state.push_job(events_, job("d")); }, 2},
      {"a failed resend is the same label again",
       [&] { state.push_resent_job(events_, job("e", 3), "b"); }, 2},
      {"a forwarded job clears the count",
       [&] { state.push_resent_job(events_, job("f", 3, true), "b"); }, 0},
  };
  // The steps share one state and build on each other, so their order matters: the count goes 0,
  // 0, 1, 2, 2, 2, 0. The resent jobs e and f carry three barcodes each, so counting them would
  // turn the 201 checked at the end into 207.
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(state.job_counters().unforwarded, step.unforwarded) << step.what;
  }
  // A resend brings no new barcodes.
  EXPECT_EQ(state.job_counters().barcodes, 201u);
}

}  // namespace
}  // namespace brimtrace
