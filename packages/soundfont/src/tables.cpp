/*
 * Turns byte arrays linked into the program into float vectors and reads them by clamped index.
 * Each accessor keeps its vector in a function-local static, so the first call pays for the
 * decoding and later calls return the same object. The readers go through those accessors, so one
 * used before `warm_tables` allocates on its own thread.
 */
#include "tables.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

extern "C" {
// A table's length is known only from the distance between its two symbols.
#define TARVIK_TABLE(name)                                    \
  extern const unsigned char tarvik_soundfont_table_##name[]; \
  extern const unsigned char tarvik_soundfont_table_##name##_end[];
TARVIK_TABLE(convex)
TARVIK_TABLE(concave)
TARVIK_TABLE(pan_left)
TARVIK_TABLE(pan_right)
TARVIK_TABLE(timecents)
TARVIK_TABLE(absolute_cents)
TARVIK_TABLE(centibel_attenuation)
#undef TARVIK_TABLE
}

namespace tarvik_soundfont::tables {
namespace {

std::atomic<int> g_builds{0};

// Bytes past the last whole group of four are dropped; memcpy puts no alignment demand on the
// source.
std::vector<float> decode(const unsigned char* begin, const unsigned char* end) {
  static_assert(std::endian::native == std::endian::little, "embedded tables are little-endian");
  std::vector<float> out(static_cast<std::size_t>(end - begin) / 4);
  std::memcpy(out.data(), begin, out.size() * 4);
  g_builds.fetch_add(1, std::memory_order_relaxed);
  return out;
}

}  // namespace

#define TARVIK_ACCESSOR(ns, name)                                                   \
  namespace ns {                                                                    \
  const std::vector<float>& TABLE() {                                               \
    static const std::vector<float> table =                                         \
        decode(tarvik_soundfont_table_##name, tarvik_soundfont_table_##name##_end); \
    return table;                                                                   \
  }                                                                                 \
  }
TARVIK_ACCESSOR(fixture_convex, convex)
TARVIK_ACCESSOR(fixture_concave, concave)
TARVIK_ACCESSOR(fixture_pan_left, pan_left)
TARVIK_ACCESSOR(fixture_pan_right, pan_right)
TARVIK_ACCESSOR(fixture_timecents, timecents)
TARVIK_ACCESSOR(fixture_absolute_cents, absolute_cents)
TARVIK_ACCESSOR(fixture_centibel_attenuation, centibel_attenuation)
#undef TARVIK_ACCESSOR

namespace modulation_attack_table {
const std::vector<float>& TABLE() {
  static const std::vector<float> table = [] {
    const std::vector<float>& convex = fixture_convex::TABLE();
    std::vector<float> out(1000);
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Steps 16.384 entries at a time: i = 500 reads entry 8192 and i = 999 entry 16367, so the
      // convex table needs at least 16368 entries.
      out[i] = convex[static_cast<std::size_t>(std::floor(static_cast<double>(i) / 1000.0 * 16384.0))];
    }
    g_builds.fetch_add(1, std::memory_order_relaxed);
    return out;
  }();
  return table;
}
}  // namespace modulation_attack_table

void warm_tables() {
  fixture_timecents::TABLE();
  fixture_absolute_cents::TABLE();
  fixture_centibel_attenuation::TABLE();
  fixture_concave::TABLE();
  fixture_convex::TABLE();
  fixture_pan_left::TABLE();
  fixture_pan_right::TABLE();
  modulation_attack_table::TABLE();
}

int build_count() noexcept { return g_builds.load(std::memory_order_relaxed); }

std::int32_t to_int32(double x) noexcept {
  // Inside the 32-bit range the conversion truncates toward zero already.
  if (x > -2147483649.0 && x < 2147483648.0) {
    // The lower bound sits one below the minimum because -2147483648.5 still truncates to
    // -2147483648.
    return static_cast<std::int32_t>(x);
  }
  if (!std::isfinite(x)) {
    return 0;
  }
  double m = std::fmod(std::trunc(x), 4294967296.0);  // exact
  // fmod keeps the sign of x, so negatives move up by 2^32 before the unsigned cast: -2147483649
  // gives 2147483647, while 3000000000 gives -1294967296.
  if (m < 0) {
    m += 4294967296.0;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(m));
}

float tc(double x) noexcept {
  // NaN takes the lower bound.
  double i = std::trunc(x) + 15000.0;
  i = !(i > 0.0) ? 0.0 : (i > 30000.0 ? 30000.0 : i);
  return fixture_timecents::TABLE()[static_cast<std::size_t>(i)];
}

float cb(double x) noexcept {
  // The offset is added before truncating, unlike in `tc`: x = -1.5 gives 16598.5 and reads entry
  // 16598, where truncating first would read 16599.
  double i = x + 16600.0;
  i = !(i > 0.0) ? 0.0 : (i > 32600.0 ? 32600.0 : i);
  return fixture_centibel_attenuation::TABLE()[static_cast<std::size_t>(std::trunc(i))];
}

double hz(std::int32_t cents) noexcept {
  // Both ends are inclusive, so the indices run from 0 to 36500.
  if (cents >= -20000 && cents <= 16500) {
    return fixture_absolute_cents::TABLE()[static_cast<std::size_t>(cents + 20000)];
  }
  return 440.0 * std::pow(2.0, (static_cast<double>(cents) - 6900.0) / 1200.0);
}

}  // namespace tarvik_soundfont::tables
