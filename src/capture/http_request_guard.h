#pragma once

#include <cstddef>
#include <string_view>

namespace brimtrace {

// A web page can make a browser send an HTTP request (fetch()) to the RAW port, and a label
// printer would print its headers, or worse, commands a page chose. Such a job is refused before
// any of it reaches the printer.

// The job error of a connection that sent an HTTP request (a web page's fetch()) to the RAW port.
inline constexpr const char* kRefusedHttpError = "refused: HTTP request on the RAW port";

// How much of a job is held back while it might still be a request line; a "target" longer than
// this is refused rather than relayed on trust.
inline constexpr size_t kRequestLineHold = 64 * 1024;

enum class RequestLine { Undecided, Http, NotHttp };

// Whether `start` begins with an HTTP request line ("GET /x HTTP/1.1" and a line end): what a
// web page's fetch() sends, and what no label job starts with. Undecided while it could still
// become one.
RequestLine http_request_line(std::string_view start);

}  // namespace brimtrace
