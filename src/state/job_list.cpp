/*
 * Holds the recent jobs in memory behind one lock and hands out copies. Both pushes end in the
 * same step, which counts the job, puts it in front and drops the oldest beyond the limit. A
 * running byte total is kept in step with the byte map, so the size limit needs no summing.
 */
#include "state/job_list.h"

#include <utility>

namespace brimtrace {

JobList::JobList(std::vector<JobSummary> restored) {
  auto jobs = jobs_.lock();
  for (JobSummary& job : restored) {
    if (jobs->list.size() == kMaxRecentJobs) break;
    jobs->list.push_back(std::move(job));
  }
}

void JobList::Jobs::add(JobSummary job, JobTally tally) {
  if (tally.new_barcodes) counters.barcodes += job.barcodes.size();
  // Failed, failed, forwarded, failed gives 1, 2, 0, 1; a job that is neither leaves the count
  // alone.
  if (job.forwarded) {
    counters.unforwarded = 0;
  } else if (tally.forward_failed) {
    ++counters.unforwarded;
  }
  list.push_front(std::move(job));
  while (list.size() > kMaxRecentJobs) {
    drop_bytes(list.back().id);
    list.pop_back();
  }
}

void JobList::Jobs::drop_bytes(const std::string& id) {
  // Restored jobs and those pushed without bytes have no entry, which is no error.
  auto kept = bytes.find(id);
  if (kept == bytes.end()) return;
  bytes_total -= kept->second.bytes->size();
  bytes.erase(kept);
}

void JobList::push(JobSummary job, JobTally tally) { jobs_.lock()->add(std::move(job), tally); }

void JobList::push(JobSummary job, std::string_view bytes, JobTally tally) {
  KeptJobBytes kept;
  kept.cut = bytes.size() > kMaxKeptJobBytes;
  kept.bytes = std::make_shared<const std::string>(bytes.substr(0, kMaxKeptJobBytes));
  auto jobs = jobs_.lock();
  // For an id pushed again: insert_or_assign would replace the old bytes but leave their size in
  // the total.
  jobs->drop_bytes(job.id);
  jobs->bytes_total += kept.bytes->size();
  jobs->bytes.insert_or_assign(job.id, std::move(kept));
  jobs->add(std::move(job), tally);
  // Oldest first; the newest job's bytes always fit on their own.
  for (auto oldest = jobs->list.rbegin();
       jobs->bytes_total > kMaxKeptBytesTotal && oldest != jobs->list.rend(); ++oldest) {
    // Sixteen jobs of 4 MiB just fit in 64 MiB; a seventeenth costs the oldest its bytes, while
    // its summary stays listed.
    jobs->drop_bytes(oldest->id);
  }
}

std::optional<KeptJobBytes> JobList::bytes(std::string_view id) const {
  auto jobs = jobs_.lock();
  auto kept = jobs->bytes.find(std::string(id));
  if (kept == jobs->bytes.end()) return std::nullopt;
  // The copy shares ownership of the string, so it stays valid after the job is dropped.
  return kept->second;
}

std::optional<JobSummary> JobList::find(std::string_view id) const {
  auto jobs = jobs_.lock();
  for (const JobSummary& job : jobs->list) {
    if (job.id == id) return job;
  }
  return std::nullopt;
}

std::vector<JobSummary> JobList::list() const {
  auto jobs = jobs_.lock();
  return {jobs->list.begin(), jobs->list.end()};
}

size_t JobList::count() const { return jobs_.lock()->list.size(); }

JobCounters JobList::counters() const { return jobs_.lock()->counters; }

}  // namespace brimtrace
