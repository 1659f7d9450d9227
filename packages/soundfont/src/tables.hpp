// Lookup tables of the voice engine: curves, pan laws, timecents, absolute cents and
// centibel attenuation. Seven are embedded as little-endian f32 bytes (generated at build
// time from their rules) and decoded on first use; the modulation attack curve is read off
// the convex table. Each is built once per process, whichever thread asks first, and read
// without locks afterwards. The readers the voice Parts use (tc, cb, hz, ToInt32) live here.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvik_soundfont::tables {

namespace fixture_convex {
const std::vector<float>& TABLE();
}  // namespace fixture_convex
namespace fixture_concave {
const std::vector<float>& TABLE();
}  // namespace fixture_concave
namespace fixture_pan_left {
const std::vector<float>& TABLE();
}  // namespace fixture_pan_left
namespace fixture_pan_right {
const std::vector<float>& TABLE();
}  // namespace fixture_pan_right
namespace fixture_timecents {
const std::vector<float>& TABLE();
}  // namespace fixture_timecents
namespace fixture_absolute_cents {
const std::vector<float>& TABLE();
}  // namespace fixture_absolute_cents
namespace fixture_centibel_attenuation {
const std::vector<float>& TABLE();
}  // namespace fixture_centibel_attenuation
namespace modulation_attack_table {
const std::vector<float>& TABLE();
}  // namespace modulation_attack_table

// Connection thread (before mounting): builds every table, in the order timecents,
// absolute cents, centibel, concave, convex, pan left, pan right, modulation attack.
void warm_tables();

// Tests: how many tables have been built in this process (each is built once).
int build_count() noexcept;

// Truncation toward zero with 32-bit wrap-around; NaN and infinities give 0.
std::int32_t to_int32(double x) noexcept;

// The following read tables already built (after `warm_tables`); any thread.
// tc(x): 2^(x/1200) seconds via the timecents table at clamp(trunc(x) + 15000, 0, 30000).
float tc(double x) noexcept;
// cb(x): the linear gain 10^(-x/200) via the centibel table at trunc(clamp(x + 16600, 0, 32600)).
float cb(double x) noexcept;
// hz(c): Hz of absolute cents c: the table for -20000..16500, 440 x 2^((c - 6900)/1200) outside.
double hz(std::int32_t cents) noexcept;

}  // namespace tarvik_soundfont::tables
