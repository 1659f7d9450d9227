// The updater's parsers of downloaded text: the minisign public key (and its Base64
// form), the signature file, the update manifest and the version order. Each checks the
// invariants its callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app_config.hpp"
#include "minisign.hpp"
#include "update_manifest.hpp"

namespace ms = tarvik_desktop_lib::minisign;
namespace um = tarvik_desktop_lib::update_manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      (void)ms::parse_public_key(text);
      (void)ms::parse_public_key_base64(text);
      break;
    }
    case 1: {
      const auto sig = ms::parse_signature(text);
      if (sig && sig->trusted_comment.find('\n') != std::string::npos) std::abort();
      break;
    }
    case 2: {
      const auto m = um::parse_manifest(text);
      if (m && (!um::is_https_address(m->url) || !tarvik_desktop_lib::app_config::parse_semver(m->version_text))) {
        std::abort();
      }
      break;
    }
    default: {
      // Two versions split at the first blank: the order is antisymmetric and reflexive.
      const auto blank = text.find(' ');
      if (blank == std::string_view::npos) break;
      const auto a = tarvik_desktop_lib::app_config::parse_semver(text.substr(0, blank));
      const auto b = tarvik_desktop_lib::app_config::parse_semver(text.substr(blank + 1));
      if (!a || !b) break;
      const int ab = um::compare_versions(*a, *b), ba = um::compare_versions(*b, *a);
      if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0) || um::compare_versions(*a, *a) != 0) std::abort();
      break;
    }
  }
  return 0;
}
