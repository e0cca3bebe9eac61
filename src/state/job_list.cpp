#include "state/job_list.h"

#include <utility>

namespace brimtrace {

void JobList::Jobs::add(JobSummary job) {
  list.push_front(std::move(job));
  while (list.size() > kMaxRecentJobs) {
    drop_bytes(list.back().id);
    list.pop_back();
  }
}

void JobList::Jobs::drop_bytes(const std::string& id) {
  auto kept = bytes.find(id);
  if (kept == bytes.end()) return;
  bytes_total -= kept->second.bytes->size();
  bytes.erase(kept);
}

void JobList::push(JobSummary job) { jobs_.lock()->add(std::move(job)); }

void JobList::push(JobSummary job, std::string_view bytes) {
  KeptJobBytes kept;
  kept.cut = bytes.size() > kMaxKeptJobBytes;
  kept.bytes = std::make_shared<const std::string>(bytes.substr(0, kMaxKeptJobBytes));
  auto jobs = jobs_.lock();
  jobs->drop_bytes(job.id);
  jobs->bytes_total += kept.bytes->size();
  jobs->bytes.insert_or_assign(job.id, std::move(kept));
  jobs->add(std::move(job));
  // Oldest first; the newest job's bytes always fit on their own.
  for (auto oldest = jobs->list.rbegin();
       jobs->bytes_total > kMaxKeptBytesTotal && oldest != jobs->list.rend(); ++oldest) {
    jobs->drop_bytes(oldest->id);
  }
}

std::optional<KeptJobBytes> JobList::bytes(std::string_view id) const {
  auto jobs = jobs_.lock();
  auto kept = jobs->bytes.find(std::string(id));
  if (kept == jobs->bytes.end()) return std::nullopt;
  return kept->second;
}

std::vector<JobSummary> JobList::list() const {
  auto jobs = jobs_.lock();
  return {jobs->list.begin(), jobs->list.end()};
}

size_t JobList::count() const { return jobs_.lock()->list.size(); }

}  // namespace brimtrace
