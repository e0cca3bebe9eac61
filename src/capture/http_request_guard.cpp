#include "capture/http_request_guard.h"

namespace brimtrace {

namespace {

// Longer than any HTTP method: a job of upper-case text is not held back for long.
constexpr size_t kLongestMethod = 32;

}  // namespace

RequestLine http_request_line(std::string_view start) {
  size_t i = 0;
  auto at_end = [&] { return i >= start.size(); };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  // The method: upper-case letters (and the '-' or '_' some methods carry).
  if (at_end()) return RequestLine::Undecided;
  if (!upper(start[i])) return RequestLine::NotHttp;
  while (!at_end() && i < kLongestMethod &&
         (upper(start[i]) || start[i] == '-' || start[i] == '_')) {
    ++i;
  }
  if (at_end()) return RequestLine::Undecided;
  if (start[i++] != ' ') return RequestLine::NotHttp;
  // The target: visible characters.
  const size_t target = i;
  while (!at_end() && static_cast<unsigned char>(start[i]) > ' ' && start[i] != 0x7f) ++i;
  if (at_end()) return RequestLine::Undecided;
  if (i == target || start[i++] != ' ') return RequestLine::NotHttp;
  for (std::string_view rest : {"HTTP/1.", "01"}) {
    if (rest.size() == 2) {
      if (at_end()) return RequestLine::Undecided;
      if (start[i] != '0' && start[i] != '1') return RequestLine::NotHttp;
      ++i;
      continue;
    }
    for (char c : rest) {
      if (at_end()) return RequestLine::Undecided;
      if (start[i++] != c) return RequestLine::NotHttp;
    }
  }
  if (at_end()) return RequestLine::Undecided;
  if (start[i] == '\n') return RequestLine::Http;
  if (start[i++] != '\r') return RequestLine::NotHttp;
  if (at_end()) return RequestLine::Undecided;
  return start[i] == '\n' ? RequestLine::Http : RequestLine::NotHttp;
}

}  // namespace brimtrace
