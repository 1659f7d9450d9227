// Bank preparation in process: the parsed bank and its decoded planes are shared by
// copies, and the refusals carry the errors' debug forms.
#include <gtest/gtest.h>

#include "bank_builder.hpp"
#include "instrument_bank.hpp"

namespace {

namespace ib = tarvik_engine_host::instrument_bank;
namespace tk = tarvik_soundfont::testkit;

TEST(InstrumentBank, PreparedBankSharesItsBankAndPlanes) {
  const auto bytes = tk::simple_bank(3, 64).build();
  auto prepared = ib::prepare_bytes(bytes, "/banks/three.sf2", false);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->label, "/banks/three.sf2");
  ASSERT_TRUE(prepared->bank);
  EXPECT_EQ(prepared->bank->presets.size(), 3u);
  ASSERT_EQ(prepared->samples.artifacts.size(), 3u);
  EXPECT_EQ(prepared->samples.artifacts[0].frames, 64u);

  const auto copy = prepared->clone();
  EXPECT_EQ(copy.bank.get(), prepared->bank.get());
  for (std::size_t i = 0; i < copy.samples.artifacts.size(); ++i) {
    EXPECT_EQ(copy.samples.artifacts[i].plane.get(), prepared->samples.artifacts[i].plane.get());
  }
}

TEST(InstrumentBank, RefusalsNameTheStepThatFailed) {
  const tk::Bytes text{'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(ib::prepare_bytes(text, "x", false).error().message(),
            "instrument bank unavailable: parse failed: Unsupported(\"not RIFF sfbk\")");
  auto stereo = tk::compressed_bank({tk::vorbis_tone(400, 16000, 2)}, 16000).build();
  EXPECT_EQ(ib::prepare_bytes(stereo, "x", false).error().message(),
            "instrument bank unavailable: decode failed: Invalid(\"Ogg format\")");
}

}  // namespace
