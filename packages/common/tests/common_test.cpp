/*
 * Tests for saturating number conversion, diagnostic lines, named threads, text formatting and the
 * choice of processor form. Tests that look at diagnostic output clear g_lines, install capture as
 * the sink, and take it out again before comparing whole lines. The sink is shared by the process,
 * so one left installed would also collect the lines of later tests. The rate-limit tests pass in
 * made-up time points and so never sleep.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "cpu_form.hpp"
#include "diag.hpp"
#include "named_thread.hpp"
#include "saturate.hpp"
#include "text.hpp"

namespace sat = tarvik_common::saturate;

TEST(Saturate, ConvertsOutsideNumbersWithoutUndefinedBehaviour) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN compares false with every bound, so range checks alone would let it through to the cast.
  // The expected result is 0.
  EXPECT_EQ(sat::to_int<uint64_t>(nan), 0u);
  EXPECT_EQ(sat::to_int<uint64_t>(-5.0), 0u);
  EXPECT_EQ(sat::to_int<uint64_t>(-inf), 0u);
  EXPECT_EQ(sat::to_int<uint64_t>(inf), UINT64_MAX);
  EXPECT_EQ(sat::to_int<uint64_t>(1e30), UINT64_MAX);
  // This is 2^64, one past the largest uint64_t. UINT64_MAX itself rounds up to this same double,
  // so a check written as "greater than the maximum" would miss it.
  EXPECT_EQ(sat::to_int<uint64_t>(18446744073709551616.0), UINT64_MAX);
  // to_int drops the fraction towards zero for both signs: 3.99 gives 3 and -3.99 gives -3, not
  // -4.
  EXPECT_EQ(sat::to_int<uint64_t>(3.99), 3u);
  EXPECT_EQ(sat::to_int<int32_t>(-3.99), -3);
  EXPECT_EQ(sat::to_int<int32_t>(-1e12), INT32_MIN);
  EXPECT_EQ(sat::to_int<int32_t>(1e12), INT32_MAX);
  EXPECT_EQ(sat::to_int<uint8_t>(300.0), 255);
  // Halves round away from zero. Rounding to even would give 2 and -2 here.
  EXPECT_EQ(sat::round_to_int<int64_t>(2.5), 3);
  EXPECT_EQ(sat::round_to_int<int64_t>(-2.5), -3);
  EXPECT_EQ(sat::round_to_int<uint32_t>(nan), 0u);
  // Integer narrowing clamps at both ends instead of wrapping: -1 would wrap to 65535, and 70000
  // to 4464.
  EXPECT_EQ((sat::narrow<uint16_t, int64_t>(-1)), 0);
  EXPECT_EQ((sat::narrow<uint16_t, int64_t>(70000)), 65535);
  EXPECT_TRUE(sat::is_whole_u64(4.0));
  EXPECT_FALSE(sat::is_whole_u64(4.5));
  EXPECT_FALSE(sat::is_whole_u64(-1.0));
  EXPECT_FALSE(sat::is_whole_u64(18446744073709551616.0));
  EXPECT_FALSE(sat::is_whole_u64(nan));
  constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(sat::add(2, 3), 5u);
  // The first sum lands exactly on the maximum and the second would pass it by one. Both must give
  // the maximum.
  EXPECT_EQ(sat::add(top - 1, 1), top);
  EXPECT_EQ(sat::add(top - 1, 2), top);
  EXPECT_EQ(sat::add(top, top), top);
}

namespace {
std::vector<std::string> g_lines;
// Copies the line, because the view need not outlive the call. It runs on the thread that writes
// the line, so a test must join that thread before it reads g_lines.
void capture(std::string_view line) { g_lines.emplace_back(line); }
}  // namespace

TEST(Diag, LinesStaySingleAndPeerTextIsEscaped) {
  g_lines.clear();
  tarvik_common::diag::set_sink_for_tests(&capture);
  // The quoted text holds a newline, quotes and a control byte. Unescaped, the newline would split
  // the record in two, so the only raw newline expected is the one that ends the line.
  tarvik_common::diag::engine_line("connection ended: Protocol(" +
                                   tarvik_common::diag::quoted("bad\nword \"x\"\x01") + ")");
  tarvik_common::diag::set_sink_for_tests(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0],
            "engine-host: connection ended: Protocol(\"bad\\nword \\\"x\\\"\\u{01}\")\n");
}

TEST(Diag, OneLineASecondPerCause) {
  using namespace std::chrono_literals;
  tarvik_common::diag::LineLimit limit;
  const auto t0 = tarvik_common::diag::LineLimit::Clock::time_point{} + 100s;
  struct Step {
    std::string_view cause;
    std::chrono::milliseconds at;
    bool allowed;
  };
  // A cause may write again exactly 1000 ms after its last admitted line, and refusals do not push
  // that back. "cap" passes at 0, 1000 and 2000 ms. "thread" passes at 2 ms, is refused at 500 and
  // passes at 1002. Time goes back between rows of different causes, but not within one cause.
  const std::vector<Step> steps = {
      {"cap", 0ms, true},      {"cap", 1ms, false},     {"thread", 2ms, true},  {"cap", 999ms, false},
      {"thread", 500ms, false}, {"cap", 1000ms, true},  {"cap", 1500ms, false}, {"thread", 1002ms, true},
      {"cap", 2000ms, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(limit.gate(s.cause).admit(t0 + s.at).has_value(), s.allowed)
        << s.cause << " at " << s.at.count() << " ms";
  }
}

// Peer text is cut to 256 bytes and its full length; a message of any size becomes a
// line of bounded size.
TEST(Diag, PeerTextAndLongMessagesAreCut) {
  namespace diag = tarvik_common::diag;
  // 256 bytes is the longest text kept whole. In the UTF-8 case the two-byte character would fill
  // bytes 256 and 257, so the cut moves back to 255, while the reported length stays 255 + 2 + 100
  // = 357.
  EXPECT_EQ(diag::peer_text(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(diag::peer_text(std::string(257, 'a')), std::string(256, 'a') + "... (257 bytes)");
  // A UTF-8 sequence across the cut is left out whole.
  EXPECT_EQ(diag::peer_text(std::string(255, 'a') + "\xC3\xA9" + std::string(100, 'b')),
            std::string(255, 'a') + "... (357 bytes)");
  g_lines.clear();
  diag::set_sink_for_tests(&capture);
  diag::engine_line("unknown wire stream: " + std::string(50'000'000, 'w'));
  diag::set_sink_for_tests(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  // The introduction "unknown wire stream: " is 21 bytes and counts towards kMessageBytes, which
  // leaves kMessageBytes - 21 for the w's. The program prefix and the length note come on top of
  // that limit. The reported total is 50000000 + 21.
  EXPECT_EQ(g_lines[0], "engine-host: unknown wire stream: " + std::string(diag::kMessageBytes - 21, 'w') +
                            "... (50000021 bytes)\n");
}

// One gate per cause: a line, then none for a second (counted), then one that says how
// many were held back.
TEST(Diag, RefusalGateWritesAtMostOneLinePerSecond) {
  namespace diag = tarvik_common::diag;
  using namespace std::chrono_literals;
  g_lines.clear();
  diag::set_sink_for_tests(&capture);
  diag::RefusalGate gate;
  const diag::RefusalGate::Clock::time_point t0{};
  EXPECT_TRUE(gate.line_at(t0 + 5s, diag::kEngineHost, "refusing another"));
  // The last offset is 999 * 999 us, about 0.998 s, so all 1000 calls fall inside the second
  // opened by the first line.
  for (int i = 0; i < 1000; ++i)
    EXPECT_FALSE(gate.line_at(t0 + 5s + i * 999us, diag::kEngineHost, "refusing another"));
  EXPECT_TRUE(gate.line_at(t0 + 6s, diag::kEngineHost, "refusing another"));
  EXPECT_FALSE(gate.line_at(t0 + 6s + 999ms, diag::kEngineHost, "refusing another"));
  // Reports the single refusal at 6.999 s, however long ago it was. Writing the line resets the
  // count, so the one at 61 s has no suffix.
  EXPECT_TRUE(gate.line_at(t0 + 60s, diag::kEngineHost, "refusing another"));
  EXPECT_TRUE(gate.line_at(t0 + 61s, diag::kEngineHost, "refusing another"));
  diag::set_sink_for_tests(nullptr);
  EXPECT_EQ(g_lines,
            (std::vector<std::string>{"engine-host: refusing another\n",
                                      "engine-host: refusing another (1000 similar line(s) not printed)\n",
                                      "engine-host: refusing another (1 similar line(s) not printed)\n",
                                      "engine-host: refusing another\n"}));
}

TEST(NamedThread, OsGetsFifteenBytesFullNameIsKept) {
  // The thread writes both strings by reference. They may be read only after join, which also
  // makes its writes visible here.
  std::string full, os;
  auto t = tarvik_common::named_thread::start("engine-host-writer", [&] {
    full = tarvik_common::named_thread::current_name();
    os = tarvik_common::named_thread::current_os_name();
  });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_EQ(full, "engine-host-writer");
  // The full name has 18 bytes. The first 15 end after "wri".
  EXPECT_EQ(os, "engine-host-wri");
}

// An exception out of a named thread's body ends that thread with one line; the
// process goes on.
TEST(NamedThread, AnExceptionEndsTheThreadWithOneLine) {
  namespace diag = tarvik_common::diag;
  g_lines.clear();
  diag::set_sink_for_tests(&capture);
  diag::set_program_prefix(diag::kEngineHost);
  auto t = tarvik_common::named_thread::start("engine-host-worker", [] { throw std::bad_alloc(); });
  ASSERT_TRUE(t.has_value());
  // The worker writes its line as it ends, so the join must come before the sink and the prefix
  // are put back. Otherwise the line could miss the sink, or be added to g_lines while the test
  // reads it.
  t->join();
  diag::set_program_prefix("");
  diag::set_sink_for_tests(nullptr);
  EXPECT_EQ(g_lines, (std::vector<std::string>{
                         "engine-host: thread engine-host-worker ended by an exception: std::bad_alloc\n"}));
}

TEST(Text, MessageNumbersAndOsErrors) {
  // Numbers are written without an exponent, using the fewest digits that read back as the same
  // double. That is why 0.1 + 0.2 shows its 17 digits and 1e300 is a 1 padded with zeros, not the
  // exact binary value. Negative zero loses its sign.
  EXPECT_EQ(tarvik_common::text::message_number(48000.0), "48000");
  EXPECT_EQ(tarvik_common::text::message_number(0.5), "0.5");
  EXPECT_EQ(tarvik_common::text::message_number(1e21), "1000000000000000000000");
  EXPECT_EQ(tarvik_common::text::message_number(1e-7), "0.0000001");
  EXPECT_EQ(tarvik_common::text::message_number(-0.0), "0");
  EXPECT_EQ(tarvik_common::text::message_number(-1.25), "-1.25");
  EXPECT_EQ(tarvik_common::text::message_number(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(tarvik_common::text::message_number(1e300), "1" + std::string(300, '0'));
  // The smallest positive double: 323 zeros after the point, then the 5 in decimal place 324.
  EXPECT_EQ(tarvik_common::text::message_number(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(tarvik_common::text::message_number(123456.789), "123456.789");
  EXPECT_EQ(tarvik_common::text::os_error(2), "No such file or directory (os error 2)");
}

TEST(CpuForm, BaselineIsAlwaysSelectableAndAFormOutsideTheProcessorFallsBack) {
  namespace cf = tarvik_common::cpu_form;
  // Read before this test selects anything. The later comparison with the wide form holds only if
  // no earlier code in the process left another form selected.
  const cf::Form start = cf::active();
  EXPECT_TRUE(cf::supported(cf::Form::baseline));
  EXPECT_EQ(cf::select(cf::Form::baseline), cf::Form::baseline);
  EXPECT_EQ(cf::active(), cf::Form::baseline);
  // Passes on either kind of processor: select returns the form that took effect, which is
  // baseline where AVX2 and FMA are missing.
  const cf::Form wide = cf::select(cf::Form::avx2_fma);
  EXPECT_EQ(wide, cf::supported(cf::Form::avx2_fma) ? cf::Form::avx2_fma : cf::Form::baseline);
  EXPECT_EQ(cf::active(), wide);
  // Nothing selected: the best form the processor runs.
  EXPECT_EQ(start, wide);
  EXPECT_EQ(cf::name(cf::Form::avx2_fma), "avx2+fma");
  EXPECT_EQ(cf::name(cf::Form::baseline), "baseline");
}

// Each maximal ill-formed subpart becomes one U+FFFD (the count browsers' decoders give);
// well-formed text of every length is kept byte for byte.
TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  // A cut sequence gives one replacement for its valid beginning, so E2 99 gives one. E0 80 80
  // gives three, because 80 may not follow E0 and each byte then stands alone. In the last row F1
  // 80 80, E1 80 and C2 are each cut short by the byte after them and give one each, while the
  // stray 80 and BF bytes give one apiece.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {"Keys 88", "Keys 88"},
      {"caf\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xB9 \xF4\x8F\xBF\xBF",
       "caf\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xB9 \xF4\x8F\xBF\xBF"},
      {"a\x80z\xFF", "a" + r + "z" + r},
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xE0\x80\x80", r + r + r},          // overlong NUL
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xE2\x99", r},  // cut at the end
      {"\xF0\x9F\x8Ez", r + "z"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& [in, want] : table) {
    // The failing input is printed escaped, since its raw bytes are not valid text.
    EXPECT_EQ(tarvik_common::text::utf8_replace_invalid(in), want) << tarvik_common::diag::escape(in);
  }
}
