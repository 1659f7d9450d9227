// Portamento time: the monotone piecewise-cubic Hermite curve (Fritsch-Butland slopes) of
// log10(seconds) through the engine's 13 points, for portamento time values 1..127.
#pragma once

namespace tarvik_soundfont::portamento {

// Connection thread: builds the table (the first call of `seconds` would otherwise).
void warm();

// Any thread once warm: T(p) in seconds for p in 1..127 (p outside is clamped).
double seconds(int p) noexcept;

}  // namespace tarvik_soundfont::portamento
