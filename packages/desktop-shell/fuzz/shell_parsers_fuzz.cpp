// The shell's parsers of outside text: asset path vetting, the range decision and the
// engine host's port line. Each checks the invariants its callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "asset_server.hpp"
#include "engine_host.hpp"
#include "range.hpp"
#include "shell_text.hpp"

namespace as = tarvik_desktop_lib::asset_server;
namespace rg = tarvik_desktop_lib::range;

// The first byte picks the parser and the rest is its text: 4 % 3 = 1 picks the range decision.
// Empty input has no such byte. A broken invariant aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto decoded = as::decode_asset_path(text);
      if (!decoded) {
        if (decoded.error() != 400 && decoded.error() != 403) std::abort();
        break;
      }
      const std::string& d = *decoded;
      // A decoded path may hold no '%', so "/%252e", which decodes once to "/%2e", has to be
      // refused. The ends_with tests catch a last segment such as "/a/..", which the "/../" search
      // misses.
      if (d.empty() || d.front() != '/' || d.find("//") != std::string::npos || d.find('\\') != std::string::npos ||
          d.find('%') != std::string::npos || !tarvik_desktop_lib::shell_text::valid_utf8(d) ||
          d.find("/../") != std::string::npos || d.find("/./") != std::string::npos || d.ends_with("/..") ||
          d.ends_with("/.")) {
        std::abort();
      }
      break;
    }
    case 1: {
      // With n = 0 each Partial aborts, since no last byte lies below 0; UINT64_MAX tries the
      // arithmetic at its upper edge.
      for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, UINT64_MAX}) {
        const auto d = rg::decide_range(text, n);
        if (const auto* p = std::get_if<rg::Partial>(&d)) {
          if (p->first > p->last || p->last >= n) std::abort();
        }
      }
      break;
    }
    default: {
      const auto port = tarvik_desktop_lib::engine_host::port_from_announcement(text);
      if (port && *port == 0) std::abort();
      if (port && text.find("{\"port\":") == std::string_view::npos) std::abort();
      break;
    }
  }
  return 0;
}
