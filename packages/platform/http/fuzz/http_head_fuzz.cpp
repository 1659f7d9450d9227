// Request heads as the connection thread reads them: never a crash, and a delivered head
// never carries two framings or an unbounded size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http_server.hpp"

namespace http = tarvik_platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto head = http::check_request_head(bytes);
  if (head.refused || head.incomplete) return 0;
  if (head.consumed > size || head.consumed > http::kMaxHeadBytes) std::abort();
  bool te = false, cl = false;
  for (const auto& h : head.headers) {
    if (h.value.find_first_of("\r\n") != std::string::npos) std::abort();
    std::string lower;
    for (char c : h.name) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    te = te || lower == "transfer-encoding";
    cl = cl || lower == "content-length";
  }
  if (te && cl) std::abort();
  return 0;
}
