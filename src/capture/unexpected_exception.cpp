/*
 * Turns the exception that ended a capture thread into a log line first and a failure job second,
 * so the cause is in the log even when recording the job fails.
 */
#include "capture/unexpected_exception.h"

#include "base/log.h"
#include "capture/record_job.h"

namespace brimtrace {

// `exception` must not be null, since rethrowing a null pointer is undefined.
std::string exception_text(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

void report_capture_thread_failure(std::string_view what, SharedState& state, EventSink& events,
                                   std::string_view source, std::string_view label,
                                   const std::exception_ptr& exception) noexcept {
  const std::string text = exception_text(exception);
  log(LogLevel::Error, std::string(what) + " ended unexpectedly: " + text);
  // Recording can throw too, and an exception leaving this noexcept function would end the whole
  // process.
  try {
    push_failure_job(state, events, std::string(source), std::string(label),
                     std::string(what) + " failed: " + text);
  } catch (...) {
    log(LogLevel::Error, std::string(what) + ": the failure could not be recorded as a job: " +
                             exception_text(std::current_exception()));
  }
}

}  // namespace brimtrace
