// Bank preparation in process: the parsed bank and its decoded planes are shared by
// copies, and the refusals carry the errors' debug forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bank_builder.hpp"
#include "embedded_texts.hpp"
#include "instrument_bank.hpp"
#include "real_banks.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace ib = tarvik_engine_host::instrument_bank;
namespace tk = tarvik_soundfont::testkit;

// Preparing decodes once, and clone() hands out further handles to the same data. The test
// compares addresses rather than contents, since a deep copy would hold equal contents and still
// pass a comparison by value.
TEST(InstrumentBank, PreparedBankSharesItsBankAndPlanes) {
  const auto bytes = tk::simple_bank(3, 64).build();
  auto prepared = ib::prepare_bytes(bytes, "/banks/three.sf2", false);
  // Stops the test here on a refusal, because the lines below dereference the result.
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

// A refusal reads as a fixed prefix, then the failing step, then that step's error in debug form
// with its text in quotes. One input fails at parsing, the other gets through parsing and fails at
// decoding.
TEST(InstrumentBank, RefusalsNameTheStepThatFailed) {
  const tk::Bytes text{'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(ib::prepare_bytes(text, "x", false).error().message(),
            "instrument bank unavailable: parse failed: Unsupported(\"not RIFF sfbk\")");
  auto stereo = tk::compressed_bank({tk::vorbis_tone(400, 16000, 2)}, 16000).build();
  EXPECT_EQ(ib::prepare_bytes(stereo, "x", false).error().message(),
            "instrument bank unavailable: decode failed: Invalid(\"Ogg format\")");
}

// Both values are pasted in as raw JSON, so a caller that wants a string must bring its own
// quotes. For example, size 5 with sha256 7 gives {"id": "x", "size": 5, "sha256": 7}, a number
// where a digest belongs. An empty sha256 leaves the key out altogether.
std::string manifest(const std::string& size, const std::string& sha256) {
  return "{\"id\": \"x\", \"size\": " + size + (sha256.empty() ? "" : ", \"sha256\": " + sha256) + "}";
}

TEST(InstrumentBank, ThePinIsCheckedLengthFirstAndBeforeTheBankIsParsed) {
  const auto bytes = tk::simple_bank(1, 32).build();
  const std::string n = std::to_string(bytes.size());
  const std::string digest = "\"" + ib::sha256_hex(bytes) + "\"";
  // Upper-casing alters only the digest's letters, so this case shows that the pin is compared
  // case-sensitively.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const tk::Bytes text{'h', 'e', 'l', 'l', 'o'};
  const std::string text_digest = "\"" + ib::sha256_hex(text) + "\"";
  struct Case {
    std::string manifest;
    bool pinned;
    // Points at one of the local byte buffers above, which must outlive the table.
    const tk::Bytes* bank;
    std::string refusal;  // empty: prepared
  };
  // A size that is missing, negative, fractional or quoted is refused even when unpinned, whereas
  // a missing or non-string digest counts as a plain mismatch once pinned. The five-byte text with
  // the bank's digest has the right length and is no bank, yet it reports the mismatch, so parsing
  // has not been reached.
  const std::vector<Case> cases = {
      {"{", false, &bytes, "bank manifest: "},
      {manifest("1.5", digest), false, &bytes, "bank manifest has no size"},
      {manifest("-1", digest), false, &bytes, "bank manifest has no size"},
      {manifest("\"" + n + "\"", digest), true, &bytes, "bank manifest has no size"},
      {"{\"sha256\": " + digest + "}", false, &bytes, "bank manifest has no size"},
      {"[]", false, &bytes, "bank manifest has no size"},
      {manifest(std::to_string(bytes.size() + 1), digest), true, &bytes,
       "instrument bank unavailable: " + n + " bytes, expected " + std::to_string(bytes.size() + 1)},
      {manifest(n, upper), true, &bytes, "instrument bank unavailable: SHA-256 pin mismatch"},
      {manifest(n, ""), true, &bytes, "instrument bank unavailable: SHA-256 pin mismatch"},
      {manifest(n, "7"), true, &bytes, "instrument bank unavailable: SHA-256 pin mismatch"},
      // Pinned and matching, yet not a bank: parsed only after the pin holds.
      {manifest("5", text_digest), true, &text, "instrument bank unavailable: parse failed: Unsupported(\"not RIFF sfbk\")"},
      {manifest("5", digest), true, &text, "instrument bank unavailable: SHA-256 pin mismatch"},
      {manifest(n, digest), true, &bytes, ""},
      {manifest("0", "\"00\""), false, &bytes, ""},  // unpinned: any size and digest
  };
  for (const Case& c : cases) {
    const auto prepared = ib::prepare_bytes_with_manifest(c.manifest, *c.bank, "b.sf2", c.pinned);
    if (c.refusal.empty()) {
      EXPECT_TRUE(prepared) << c.manifest << ": " << prepared.error().message();
    } else if (c.refusal == "bank manifest: ") {
      // Only the prefix is compared; the detail after it is left open.
      ASSERT_FALSE(prepared);
      EXPECT_TRUE(prepared.error().message().starts_with(c.refusal)) << prepared.error().message();
    } else {
      ASSERT_FALSE(prepared) << c.manifest;
      EXPECT_EQ(prepared.error().message(), c.refusal) << c.manifest;
    }
  }
}

// The built-in manifest pins the bank the build ships: its length and digest, in the
// manifest's fixed layout; that bank with one byte more or one byte changed is refused.
TEST(InstrumentBank, TheBuiltInManifestPinsTheShippedBank) {
  const tk::Bytes shipped = tk::read_file(TARVIK_INSTRUMENT_BANK_PINNED);
  const std::string text(tarvik_engine_host::embedded_texts::bank_manifest());
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"builtin-generaluser-gs\",\n  \"name\": \"GeneralUser GS\",\n"
                               "  \"filename\": \"GeneralUser-GS.sf3\",\n  \"version\": \"1.0.0\",\n  \"url\": "))
      << text;
  // Size and digest must be adjacent and close the object, though text after the brace is
  // tolerated.
  EXPECT_NE(text.find("\n  \"size\": " + std::to_string(shipped.size()) + ",\n  \"sha256\": \"" +
                      ib::sha256_hex(shipped) + "\"\n}"),
            std::string::npos)
      << text;

  // The extra byte spoils both length and digest, so getting the length message shows that length
  // is checked first.
  tk::Bytes longer = shipped;
  longer.push_back(0);
  EXPECT_EQ(ib::prepare_bytes(longer, "B", true).error().message(),
            "instrument bank unavailable: " + std::to_string(shipped.size() + 1) + " bytes, expected " +
                std::to_string(shipped.size()));
  // Flipping one bit keeps the length, leaving the digest as the only check that can refuse it.
  tk::Bytes flipped = shipped;
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_EQ(ib::prepare_bytes(flipped, "B", true).error().message(), "instrument bank unavailable: SHA-256 pin mismatch");
  EXPECT_TRUE(ib::prepare("no-such-bank.sf3", false)
                  .error()
                  .message()
                  .starts_with("instrument bank unavailable: reading no-such-bank.sf3: "));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
