// The program refresh after calls: its events in order, the parameters-only form, the
// report maps across refreshes, and a host without installer.
#include <gtest/gtest.h>

#include <algorithm>

#include "drum_kits.hpp"
#include "link_frames.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace teh = tarvik_engine_host;
namespace lf = teh::link_frames;
namespace payload = teh::payload;
namespace ar = teh::asset_residency;
using tarvik_amp::amp_core::AmpModelRefusal;
using teh::payload::Payload;

// Answers with whatever the test put into its fields and logs each call that acts, with "quiet"
// for the parameters-only form. The answers stay the same from one refresh to the next until the
// test changes them, which is how a test says that nothing has changed.
class FakeInstaller final : public lf::RefreshInstaller {
 public:
  lf::InstallReport install_with_graph(const Payload&, bool parameters_only) override {
    calls.push_back(parameters_only ? "install quiet" : "install");
    return report;
  }
  lf::SettleReport settle_amp_stages(ar::AssetResidencyStore&, bool parameters_only) override {
    calls.push_back(parameters_only ? "settle quiet" : "settle");
    return settle;
  }
  void schedule_drum_kits(const Payload&, ar::AssetResidencyStore&) override { calls.push_back("schedule"); }
  std::vector<lf::UnpreparedAmpEffect> unprepared_amp_effects() const override { return unprepared; }
  std::vector<lf::PreparedAmpEffect> prepared_amp_effects() const override { return prepared; }
  std::vector<std::string> unprepared_drum_kits() const override { return unprepared_kits; }

  lf::InstallReport report;
  lf::SettleReport settle;
  std::vector<lf::UnpreparedAmpEffect> unprepared;
  std::vector<lf::PreparedAmpEffect> prepared;
  std::vector<std::string> unprepared_kits;
  std::vector<std::string> calls;
};

// An amp effect as it stands in a session. An empty model id means that the effect needs no model,
// and the refresh then reports nothing about it.
Payload amp(std::string_view effect_id, std::string_view model, std::string_view cab = "") {
  return Payload::object({{"type", "neural-amp"},
                          {"effectId", effect_id},
                          {"params", Payload::object({{"modelId", model}, {"cabIrId", cab}})}});
}

// Track t1 takes the effects under test. Track d1 holds a drum sampler, so the first full refresh
// of such a session also reports the state of the kit.
Payload session(Payload effects) {
  return Payload::object(
      {{"tracks",
        Payload::array({Payload::object({{"id", "t1"}, {"effects", std::move(effects)}}),
                        Payload::object({{"id", "d1"},
                                         {"instrument", Payload::object({{"instrumentId", "drum-sampler"}})}})})}});
}

std::vector<std::string> types(const teh::transport_clock::Events& events) {
  std::vector<std::string> out;
  for (const Payload& e : events) out.push_back(*e.get("type")->as_string());
  return out;
}

class LinkFrames : public ::testing::Test {
 protected:
  // The catalogue is replaced for the whole process, so TearDown must put it back or later tests
  // would see only k1. The store knows the models m1 and m2; the kit's sample is not registered.
  void SetUp() override {
    teh::drum_kits::set_catalogue_for_tests(teh::drum_kits::DrumCatalogue{{{.id = "k1", .sample_asset_ids = {"drum-sha256:a"}}}});
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(store.register_bytes(ar::AssetKind::NamModel, "m1", bytes));
    ASSERT_TRUE(store.register_bytes(ar::AssetKind::NamModel, "m2", bytes));
  }
  void TearDown() override { teh::drum_kits::set_catalogue_for_tests(std::nullopt); }

  ar::AssetResidencyStore store = ar::AssetResidencyStore::with_audio_cache_root(std::nullopt);
  // Remembers between refreshes what was last reported for each effect. Events come from comparing
  // the new state with these maps, so a test has to pass the same object each time.
  lf::ReportMaps reports;
  FakeInstaller installer;
};

TEST_F(LinkFrames, FullRefreshReportsInOrder) {
  installer.report.graph_error = "Mix graph contains an enabled send cycle: a -> b -> a";
  installer.report.rate_refusals = {{"t1", "s1", 44100.0, 48000}, {"t2", "s2", 96000.0, 48000}};
  installer.settle.notices = {teh::host_notice::HostNotice{"amp-stage-notice", {}, "a notice", "a notice"}};
  // Settling that changed something calls for a second, quiet installation, which is the "install
  // quiet" between "settle" and "schedule" below.
  installer.settle.changed = true;
  installer.unprepared = {{"fx1", AmpModelRefusal(AmpModelRefusal::WeightCountMismatch{10, 7})}};
  installer.prepared = {{"fx2", 48000.0}};
  installer.unprepared_kits = {"k1"};
  const Payload mirror = session(Payload::array({amp("fx1", "m1"), amp("fx2", "m2")}));

  auto events = lf::refresh_program(&mirror, &installer, store, reports, false);
  // The order follows the steps: the graph error and one event for each refused source from the
  // installation, the notice from settling, then the effects, failed fx1 before ready fx2, and the
  // kit last.
  EXPECT_EQ(types(events), (std::vector<std::string>{"engine-error", "source-rate-refused", "source-rate-refused",
                                                     "engine-notice", "effect-device-state", "effect-device-state",
                                                     "drum-kit-state"}));
  EXPECT_EQ(installer.calls, (std::vector<std::string>{"install", "settle", "install quiet", "schedule"}));
  EXPECT_EQ(events[0], Payload::object({{"type", "engine-error"},
                                        {"message", "Mix graph contains an enabled send cycle: a -> b -> a"},
                                        {"fatal", false}}));
  EXPECT_EQ(*events[2].get("sourceId"), Payload("s2"));
  // The refusal's two numbers appear twice, as text in the message and as numbers in the details:
  // 10 expected, 7 found.
  EXPECT_EQ(events[4],
            Payload::object({{"type", "effect-device-state"},
                             {"effectId", "fx1"},
                             {"state", "failed"},
                             {"reason", Payload::object({{"code", "amp-model-weight-count-mismatch"},
                                                         {"message", "amp model config implies 10 weights but the "
                                                                     "file has 7"},
                                                         {"details", Payload::object({{"expected", 10.0},
                                                                                      {"found", 7.0}})}})}}));
  EXPECT_EQ(events[5], Payload::object({{"type", "effect-device-state"},
                                        {"effectId", "fx2"},
                                        {"state", "ready"},
                                        {"nativeSampleRate", 48000.0}}));
  EXPECT_EQ(events[6], Payload::object({{"type", "drum-kit-state"},
                                        {"kitId", "k1"},
                                        {"state", Payload::object({{"status", "error"}})}}));
  // The maps now hold the refusal code and the native rate by effect id; the next refresh is
  // measured against them.
  EXPECT_EQ(reports.reasons.at("fx1"), std::optional<std::string>("amp-model-weight-count-mismatch"));
  EXPECT_EQ(reports.rates.at("fx2"), std::optional<double>(48000.0));

  // Nothing changed: nothing more to say about effects or kits.
  installer.report = {};
  installer.settle = {};
  auto again = lf::refresh_program(&mirror, &installer, store, reports, false);
  EXPECT_TRUE(again.empty()) << types(again).size();
}

TEST_F(LinkFrames, ParametersOnlyReportsNoReadinessAndStagesNoKit) {
  installer.report.graph_error = "cycle";
  installer.unprepared = {{"fx1", AmpModelRefusal(AmpModelRefusal::NotUtf8{})}};
  installer.unprepared_kits = {"k1"};
  const Payload mirror = session(Payload::array({amp("fx1", "m1")}));
  // The last argument asks for the parameters-only form. Even the graph error is then kept back,
  // both installer calls are quiet and no kits are scheduled.
  auto events = lf::refresh_program(&mirror, &installer, store, reports, true);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(installer.calls, (std::vector<std::string>{"install quiet", "settle quiet"}));
  // The map must stay empty: an entry for fx1 would make a later full refresh believe that the
  // failure had already been reported.
  EXPECT_TRUE(reports.reasons.empty());
}

TEST_F(LinkFrames, ReportMapsFollowReasonsAndRates) {
  installer.unprepared = {{"fx1", AmpModelRefusal(AmpModelRefusal::NotUtf8{})}};
  installer.prepared = {{"fx2", 48000.0}};
  const Payload mirror = session(Payload::array({amp("fx1", "m1"), amp("fx2", "m2"), amp("fx3", "")}));
  ASSERT_EQ(lf::refresh_program(&mirror, &installer, store, reports, false).size(), 3u);  // fx1, fx2, kit
  EXPECT_FALSE(reports.reasons.contains("fx3"));  // an empty model id requires nothing

  // A different refusal code: one "failed" event with the new code. A new native rate:
  // one "ready" event with it.
  installer.unprepared = {{"fx1", AmpModelRefusal(AmpModelRefusal::MalformedJson{})}};
  installer.prepared = {{"fx2", 44100.0}};
  // The kit is unchanged, so only the two effects speak, again in the order fx1, fx2.
  auto changed = lf::refresh_program(&mirror, &installer, store, reports, false);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(*changed[0].get("reason")->get("code"), Payload("amp-model-malformed-json"));
  EXPECT_EQ(changed[1], Payload::object({{"type", "effect-device-state"},
                                         {"effectId", "fx2"},
                                         {"state", "ready"},
                                         {"nativeSampleRate", 44100.0}}));

  // fx2 lost its model without becoming unprepared: "ready" without a rate, once.
  installer.prepared = {};
  auto lost = lf::refresh_program(&mirror, &installer, store, reports, false);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0], Payload::object({{"type", "effect-device-state"}, {"effectId", "fx2"}, {"state", "ready"}}));
  // The entry stays, now without a rate. It records that the loss has been reported, and that is
  // why the next refresh is silent.
  EXPECT_EQ(reports.rates.at("fx2"), std::nullopt);
  EXPECT_TRUE(lf::refresh_program(&mirror, &installer, store, reports, false).empty());

  // Removing an effect whose rate was reported: one last "ready", then forgotten.
  installer.prepared = {{"fx2", 44100.0}};
  // The rate has to be reported once more, so that the removal below has one to take back.
  ASSERT_EQ(lf::refresh_program(&mirror, &installer, store, reports, false).size(), 1u);
  installer.prepared = {};
  installer.unprepared = {};
  const Payload without = session(Payload::array({}));
  // fx1 is gone as well but gets no event: only an effect with a reported rate has something to
  // withdraw. The kit is silent because track d1 is still in the session.
  auto removed = lf::refresh_program(&without, &installer, store, reports, false);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], Payload::object({{"type", "effect-device-state"}, {"effectId", "fx2"}, {"state", "ready"}}));
  EXPECT_TRUE(reports.reasons.empty());
  EXPECT_TRUE(reports.rates.empty());
}

// With no installer there is no native rate and no refusal code to give: m1 is in the store, so
// fx1 is ready without a rate, and "absent" is not, so fx4 has failed without a reason.
TEST_F(LinkFrames, WithoutInstallerReadinessComesFromTheStore) {
  const Payload mirror = session(Payload::array({amp("fx1", "m1"), amp("fx4", "absent")}));
  auto events = lf::refresh_program(&mirror, nullptr, store, reports, false);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], Payload::object({{"type", "effect-device-state"}, {"effectId", "fx1"}, {"state", "ready"}}));
  EXPECT_EQ(events[1], Payload::object({{"type", "effect-device-state"}, {"effectId", "fx4"}, {"state", "failed"}}));
  EXPECT_EQ(*events[2].get("type"), Payload("drum-kit-state"));
  // With no session at all there is nothing to report.
  EXPECT_TRUE(lf::refresh_program(nullptr, nullptr, store, reports, false).empty());
  // A session without tracks requires nothing and drops what was reported.
  const Payload empty = Payload::object({});
  (void)lf::refresh_program(&empty, nullptr, store, reports, false);
  EXPECT_TRUE(reports.reasons.empty());
}


// A session of 80,000 amp effects (half refused, half prepared) is reported, reported
// again after a change of rate and forgotten: each effect exactly once per change, and
// nothing when nothing changed. This checks the reports only; what a refresh costs as the
// effects grow (linear, where a scan of one list per effect of another is quadratic) is
// measured by bench/link/refresh_program_bench.cpp.
TEST_F(LinkFrames, EightyThousandAmpEffectsAreReportedOncePerChange) {
  constexpr int kEffects = 80'000;
  payload::Array effects;
  effects.reserve(kEffects);
  for (int i = 0; i < kEffects; ++i) {
    const std::string id = "fx" + std::to_string(i);
    effects.push_back(amp(id, "m1"));
    // Even numbers are refused and odd ones prepared, 40,000 of each.
    if (i % 2 == 0) {
      installer.unprepared.push_back({id, AmpModelRefusal(AmpModelRefusal::NotUtf8{})});
    } else {
      installer.prepared.push_back({id, 48000.0});
    }
  }
  // Both lists are handed over ordered by effect id as text, which is not the order of creation:
  // "fx10" comes before "fx2".
  std::sort(installer.unprepared.begin(), installer.unprepared.end(),
            [](const auto& a, const auto& b) { return a.effect_id < b.effect_id; });
  std::sort(installer.prepared.begin(), installer.prepared.end(),
            [](const auto& a, const auto& b) { return a.effect_id < b.effect_id; });
  const Payload mirror = session(Payload(std::move(effects)));

  auto first = lf::refresh_program(&mirror, &installer, store, reports, false);
  // One event for each effect and one for the kit: 80,001.
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kEffects) + 1);  // and the kit
  std::size_t failed = 0;
  // The kit's event has a state too, but it is an object and does not equal "failed". The null
  // check covers events without that key.
  for (const Payload& e : first) failed += e.get("state") != nullptr && *e.get("state") == Payload("failed");
  EXPECT_EQ(failed, static_cast<std::size_t>(kEffects / 2));
  // Prepared effects have an entry here as well, not only the refused ones, so the map is as large
  // as the session.
  EXPECT_EQ(reports.reasons.size(), static_cast<std::size_t>(kEffects));
  EXPECT_TRUE(lf::refresh_program(&mirror, &installer, store, reports, false).empty());

  // Only the prepared half has a rate to change: 40,000 events, and none for the refused half.
  for (auto& p : installer.prepared) p.native_sample_rate = 44100.0;
  EXPECT_EQ(lf::refresh_program(&mirror, &installer, store, reports, false).size(),
            static_cast<std::size_t>(kEffects / 2));

  installer.prepared.clear();
  installer.unprepared.clear();
  const Payload without = session(Payload::array({}));
  // As with the single effect above, a removed effect is mentioned once more only if its rate had
  // been reported, which leaves out the 40,000 refused ones. Both maps must end empty, or entries
  // for removed effects would pile up.
  EXPECT_EQ(lf::refresh_program(&without, &installer, store, reports, false).size(),
            static_cast<std::size_t>(kEffects / 2));
  EXPECT_TRUE(reports.reasons.empty());
  EXPECT_TRUE(reports.rates.empty());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
