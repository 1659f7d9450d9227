// 2x2 gain matrices from a source's two input channels to a stereo destination, and the
// route by which an instrument lane, a track's effect bus or a monitored input reaches
// the output. A mono source presents its one channel as both inputs.
#pragma once

namespace tarvik_engine_host::mix_matrix {

// Row-major: left = m00*c0 + m01*c1, right = m10*c0 + m11*c1.
struct MixMatrix {
  float m00 = 0.0f;
  float m01 = 0.0f;
  float m10 = 0.0f;
  float m11 = 0.0f;

  static constexpr MixMatrix identity() noexcept { return {1.0f, 0.0f, 0.0f, 1.0f}; }
  static constexpr MixMatrix zero() noexcept { return {}; }
  constexpr bool is_zero() const noexcept { return m00 == 0.0f && m01 == 0.0f && m10 == 0.0f && m11 == 0.0f; }
  bool operator==(const MixMatrix&) const = default;
};

// Any thread: the path through `a` followed by `b`, i.e. b*a, each element computed in
// double precision from the 32-bit inputs and rounded once to 32-bit float.
MixMatrix then(const MixMatrix& a, const MixMatrix& b) noexcept;
// Any thread: b*a (same as then(a, b)).
MixMatrix multiply(const MixMatrix& b, const MixMatrix& a) noexcept;
// Any thread: parallel paths, added element by element in 32-bit float.
MixMatrix add(const MixMatrix& a, const MixMatrix& b) noexcept;
// Any thread: every element times `s` in 32-bit float.
MixMatrix scale(const MixMatrix& m, float s) noexcept;
// Any thread: fed with a mono signal on channel 0 only, gives what `m` gives for that
// signal on both channels: (m00 + m01, 0, m10 + m11, 0).
MixMatrix mono_fold(const MixMatrix& m) noexcept;
// Any thread: channel 1 ignored: (m00, 0, m10, 0).
MixMatrix mono_source_input(const MixMatrix& m) noexcept;
// Any thread: the right row replaced by the left row, for a stereo bus fed in mono.
MixMatrix spread(const MixMatrix& m) noexcept;

struct InstrumentRoute {
  MixMatrix matrix;
  float gain = 0.0f;  // linear
  bool operator==(const InstrumentRoute&) const = default;
};

}  // namespace tarvik_engine_host::mix_matrix
