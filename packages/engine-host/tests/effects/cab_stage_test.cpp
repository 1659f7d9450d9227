#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "cab_convolvers.hpp"
#include "cab_ir.hpp"
#include "cab_link.hpp"
#include "cab_slot.hpp"
#include "cab_stage.hpp"
#include "support/alloc_probe.hpp"
#include "support/numpy_oracle.hpp"

namespace {
namespace TARVIK_UNITY_ID {

using namespace tarvik_engine_host;
using amp_stage_spec::AmpBusRef;
using amp_stage_spec::AmpStageKey;
using amp_stage_spec::AmpStageRef;
using amp_stage_spec::AmpStageSettings;
using amp_stage_spec::CabSettings;
using cab_link::CabEntry;
using cab_link::CabResidence;
using cab_stage::CabStageState;
using cab_stage::residence::CabIrSlot;
using cab_stage::residence::Item;
using convolution::prepare::FftPlan;
using convolution::processor::PartitionedConvolver;
using effect_bus_spec::AmpStageBinding;

std::vector<float> random_signal(std::size_t n, unsigned seed, float scale = 1.0F) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

std::vector<double> widen(const std::vector<float>& v) { return {v.begin(), v.end()}; }

media_decode::DecodedAudio decoded(std::vector<std::vector<float>> planes, double rate) {
  media_decode::DecodedAudio audio;
  audio.frames = planes.empty() ? 0 : planes[0].size();
  audio.sample_rate = rate;
  for (auto& p : planes) audio.planes.push_back(std::make_shared<const std::vector<float>>(std::move(p)));
  return audio;
}

// A prepared item whose destruction records the thread it happened on.
Item tracked_item(const FftPlan& plan, const std::vector<float>& taps, std::atomic<std::thread::id>* freed_on) {
  auto prepared = cab_ir::prepare_cab_ir(plan, 48000, decoded({taps}, 48000.0));
  EXPECT_TRUE(prepared.has_value());
  return Item(new cab_ir::CabIrItem(**prepared), [freed_on](const cab_ir::CabIrItem* item) {
    if (freed_on != nullptr) freed_on->store(std::this_thread::get_id());
    delete item;
  });
}

// Runs `blocks` 128-frame blocks of `x` (from frame `start`) through the cabinet step on a
// thread of its own, as the audio thread would; returns the left output.
std::vector<float> run_blocks(CabStageState& state, const CabSettings& cab, CabIrSlot* slot, PartitionedConvolver* conv,
                              const std::vector<float>& x, std::size_t start, std::size_t blocks) {
  std::vector<float> out;
  std::thread audio([&] {
    std::vector<float> buffer(256);
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t i = 0; i < 128; ++i) {
        buffer[2 * i] = x[start + b * 128 + i];
        buffer[2 * i + 1] = 0.0F;
      }
      CabStageState::process_interleaved(state, cab, slot, conv, buffer, buffer.size());
      for (std::size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(buffer[2 * i], buffer[2 * i + 1]);  // a mono response feeds both channels
        out.push_back(buffer[2 * i]);
      }
    }
  });
  audio.join();
  return out;
}

class CabStep : public ::testing::Test {
 protected:
  std::shared_ptr<const FftPlan> plan = FftPlan::new_plan();
  std::unique_ptr<PartitionedConvolver> conv = PartitionedConvolver::empty(plan, 48000);
  CabStageState state = CabStageState::for_rate(48000);
  CabSettings cab{1.0F, 0, true, 0.0, true, false};
};

// Replacing a running response: from the next block boundary the output moves linearly
// from the old response's convolution to the new one's over max(round(0.02 fs), 2) = 960
// samples, with no gap; the old item is freed by a later publish on the connection
// thread, never by the audio thread.
TEST_F(CabStep, ReplacingAResponseCrossfadesAndFreesTheOldOneOnTheConnectionThread) {
  ASSERT_EQ(state.ramp, 960U);
  const std::vector<float> h1 = random_signal(700, 1, 0.3F);
  const std::vector<float> h2 = random_signal(2000, 2, 0.3F);
  const std::vector<float> x = random_signal(128 * 40, 3);
  std::atomic<std::thread::id> freed_on{};
  CabIrSlot slot(5, 48000);
  slot.publish(tracked_item(*plan, h1, &freed_on));
  std::vector<float> got = run_blocks(state, cab, &slot, conv.get(), x, 0, 10);
  slot.publish(tracked_item(*plan, h2, nullptr));
  EXPECT_EQ(slot.retired(), 1U);
  const std::vector<float> rest = run_blocks(state, cab, &slot, conv.get(), x, 10 * 128, 30);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(state.incoming, nullptr);
  EXPECT_FALSE(state.incoming_pending);

  // The hand-over is noticed in block 10 and starts with block 11.
  const std::vector<double> want = tarvik_test::numpy_oracle::run(
      "x = load('x'); a = np.convolve(x, load('h1'))[:len(x)]; b = np.convolve(x, load('h2'))[:len(x)]\n"
      "t0 = 11 * 128; p = np.clip((np.arange(len(x)) - t0) / 959.0, 0.0, 1.0)\n"
      "out(a * (1.0 - p) + b * p)",
      {{"x", widen(x)}, {"h1", widen(h1)}, {"h2", widen(h2)}});
  ASSERT_EQ(want.size(), got.size());
  double peak = 0.0;
  double worst = 0.0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    peak = std::max(peak, std::abs(want[i]));
    worst = std::max(worst, std::abs(got[i] - want[i]));
  }
  EXPECT_LE(worst, 1e-5 * peak);

  EXPECT_EQ(freed_on.load(), std::thread::id{});  // still retired
  slot.publish(nullptr);
  EXPECT_EQ(freed_on.load(), std::this_thread::get_id());
}

// Inactive settings, a slot without a response or no convolver: the cabinet renders dry
// (left copied to right). Turning active again restarts from a reset convolver with the
// gain jumping to its target; a changed gain ramps over the 960-frame ramp.
TEST_F(CabStep, DryWhenInactiveAndRestartsCleanWhenEnabledAgain) {
  const std::vector<float> h{1.0F};
  CabIrSlot slot(1, 48000);
  slot.publish(tracked_item(*plan, h, nullptr));
  const std::vector<float> x = random_signal(128 * 20, 4);
  cab.gain = 0.5F;
  std::vector<float> y = run_blocks(state, cab, &slot, conv.get(), x, 0, 2);
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_FLOAT_EQ(y[i], 0.5F * x[i]);

  cab.active = false;
  y = run_blocks(state, cab, &slot, conv.get(), x, 256, 2);
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], x[256 + i]);
  y = run_blocks(state, cab, &slot, nullptr, x, 512, 1);
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], x[512 + i]);

  cab.active = true;
  cab.gain = 2.0F;
  y = run_blocks(state, cab, &slot, conv.get(), x, 640, 1);
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_FLOAT_EQ(y[i], 2.0F * x[640 + i]);
  cab.gain = 1.0F;  // ramps from 2 to 1 over 960 frames
  y = run_blocks(state, cab, &slot, conv.get(), x, 768, 10);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double g = i < 960 ? 2.0 - static_cast<double>(i) / 960.0 : 1.0;
    ASSERT_NEAR(y[i], g * x[768 + i], 1e-6) << i;
  }

  slot.publish(nullptr);  // an empty slot: dry again
  y = run_blocks(state, cab, &slot, conv.get(), x, 128 * 18, 1);
  for (std::size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], x[128 * 18 + i]);
}

// 10,000 blocks with a response replaced every 50 blocks: no allocation, no free.
TEST_F(CabStep, NeverAllocatesOrFrees) {
  CabIrSlot slot(1, 48000);
  const std::vector<Item> items{tracked_item(*plan, random_signal(3000, 5, 0.1F), nullptr),
                                tracked_item(*plan, random_signal(200, 6, 0.1F), nullptr)};
  std::vector<float> buffer(256);
  const std::vector<float> x = random_signal(256, 7);
  tarvik_test::alloc_probe::Counts counts;
  for (std::size_t b = 0; b < 10000; ++b) {
    if (b % 50 == 0) slot.publish(items[(b / 50) % 2]);
    std::copy(x.begin(), x.end(), buffer.begin());
    tarvik_test::alloc_probe::Probe probe;
    CabStageState::process_interleaved(state, cab, &slot, conv.get(), buffer, buffer.size());
    const auto c = probe.counts();
    counts.allocations += c.allocations;
    counts.frees += c.frees;
  }
  EXPECT_EQ(counts.allocations, 0U);
  EXPECT_EQ(counts.frees, 0U);
}

// Residence: a fake store of resident responses.
struct FakeStore final : resident_amp_assets::ResidentAmpAssets {
  std::map<std::string, std::shared_ptr<const media_decode::DecodedAudio>, std::less<>> cabs;
  std::shared_ptr<const std::vector<std::uint8_t>> amp_model(std::string_view) const override { return nullptr; }
  std::optional<std::shared_ptr<const media_decode::DecodedAudio>> cab_ir(std::string_view id) const override {
    const auto it = cabs.find(id);
    if (it == cabs.end()) return std::nullopt;
    return it->second;
  }
};

struct OneStage {
  std::vector<AmpStageBinding> bindings;
  AmpStageSettings settings;
  std::vector<AmpStageRef> stages;
  OneStage(std::string effect, std::string cab_ir, double level_db, bool normalize, bool enabled) {
    bindings.push_back(AmpStageBinding{std::move(effect), "", std::move(cab_ir), 77, nullptr, nullptr, false});
    settings.cab.cab_level_db = level_db;
    settings.cab.cab_normalize = normalize;
    settings.cab.cab_enabled = enabled;
    stages.push_back(AmpStageRef{77, &settings});
  }
  std::vector<AmpBusRef> buses() { return {AmpBusRef{9, bindings, stages}}; }
};

TEST(CabResidence, NoticesRefusalsAndSettingsFromTheSlot) {
  const auto plan = FftPlan::new_plan();
  FakeStore store;
  CabResidence residence(48000);
  OneStage program("a1", "c1", 6.0, true, true);
  residence.bind(program.buses(), {});
  ASSERT_NE(program.bindings[0].cab_slot, nullptr);
  EXPECT_EQ(program.settings.cab.layout, 2);
  EXPECT_FALSE(program.settings.cab.active);

  EXPECT_FALSE(residence.settle(store, nullptr, true).changed);  // no plan, no work
  auto settled = residence.settle(store, plan.get(), true);
  EXPECT_TRUE(settled.changed);
  ASSERT_EQ(settled.notices.size(), 1U);
  const auto& notice = settled.notices[0];
  using payload::Payload;
  EXPECT_EQ(host_notice::notice_event(notice),
            Payload::object({{"type", "engine-notice"},
                             {"reason", Payload::object({{"code", "cab-ir-not-resident"},
                                                         {"message", "cab impulse response 'c1' is not resident"},
                                                         {"details", Payload::object({{"effectId", "a1"},
                                                                                      {"cabIrId", "c1"}})}})}}));
  EXPECT_EQ(notice.text(),
            "engine-host: neural amp 'a1' names cab impulse response 'c1', which is not resident; the cabinet renders "
            "dry and the rest of its chain still runs (#4478)");
  EXPECT_TRUE(residence.settle(store, plan.get(), true).notices.empty());  // once per failure

  // Resident without decoded audio: waits, quietly (registration always decodes).
  store.cabs["c1"] = nullptr;
  settled = residence.settle(store, plan.get(), true);
  EXPECT_FALSE(settled.changed);
  EXPECT_EQ(residence.entry({9, 77})->state, CabEntry::State::Pending);

  store.cabs["c1"] = std::make_shared<const media_decode::DecodedAudio>(decoded({{1.0F}, {1.0F}, {1.0F}}, 48000.0));
  settled = residence.settle(store, plan.get(), true);
  ASSERT_EQ(settled.notices.size(), 1U);
  EXPECT_EQ(settled.notices[0].code, "ir-unsupported-channel-count");
  EXPECT_EQ(settled.notices[0].text(),
            "engine-host: neural amp 'a1' was refused its cab impulse response 'c1' (ir-unsupported-channel-count): "
            "cab impulse response has 3 channels; only mono and stereo are supported; the cabinet renders dry and "
            "the rest of its chain still runs (#4478)");
  EXPECT_EQ(residence.entry({9, 77})->state, CabEntry::State::Refused);
  EXPECT_FALSE(residence.settle(store, plan.get(), true).changed);  // not retried for the same id

  // Another id: pending again, loaded; the next bind sets the stage from the item
  // (energy 4: gain 10^(6/20) x 0.5).
  store.cabs["c2"] = std::make_shared<const media_decode::DecodedAudio>(decoded({{2.0F}}, 48000.0));
  program.bindings[0].cab_ir_id = "c2";
  residence.bind(program.buses(), {});
  EXPECT_EQ(residence.entry({9, 77})->state, CabEntry::State::Pending);
  settled = residence.settle(store, plan.get(), true);
  EXPECT_TRUE(settled.changed);
  EXPECT_TRUE(settled.notices.empty());
  residence.bind(program.buses(), {});
  EXPECT_EQ(residence.entry({9, 77})->state, CabEntry::State::Loaded);
  EXPECT_NEAR(program.settings.cab.gain, 0.9976311, 1e-6);
  EXPECT_EQ(program.settings.cab.layout, 0);
  EXPECT_TRUE(program.settings.cab.active);

  OneStage off("a1", "c2", 6.0, false, false);  // normalisation off, cabinet disabled
  off.bindings[0].cab_slot = nullptr;
  residence.bind(off.buses(), {});
  EXPECT_NEAR(off.settings.cab.gain, 1.9952623, 1e-6);
  EXPECT_FALSE(off.settings.cab.active);

  // A bypassed cabinet is not bound; a stage that left the program loses its entry.
  OneStage bypassed("a1", "c2", 0.0, true, true);
  const std::vector<AmpStageKey> cab_bypassed{{9, 77}};
  residence.bind(bypassed.buses(), cab_bypassed);
  EXPECT_EQ(bypassed.bindings[0].cab_slot, nullptr);
  EXPECT_EQ(residence.size(), 0U);
}

// A removed entry (its stage names no response) moves the floor past its slot's
// generation, and its response stays with the residence while the audio side still holds
// it; a later bind frees it once nobody does.
TEST(CabResidence, ARemovedEntryRaisesTheFloorAndKeepsItsResponseWhileHeld) {
  const auto plan = FftPlan::new_plan();
  FakeStore store;
  store.cabs["c1"] = std::make_shared<const media_decode::DecodedAudio>(decoded({{0.5F, 0.25F}}, 48000.0));
  store.cabs["c2"] = std::make_shared<const media_decode::DecodedAudio>(decoded({{0.25F}}, 48000.0));
  CabResidence residence(48000);
  OneStage program("a1", "c1", 0.0, true, true);
  residence.bind(program.buses(), {});
  residence.settle(store, plan.get(), false);
  program.bindings[0].cab_ir_id = "c2";
  residence.bind(program.buses(), {});
  residence.settle(store, plan.get(), false);
  std::shared_ptr<CabIrSlot> slot = program.bindings[0].cab_slot;
  ASSERT_EQ(slot->generation(), 2U);
  EXPECT_EQ(residence.generation_floor(), 1U);

  std::weak_ptr<const cab_ir::CabIrItem> retired = slot->items().back();  // c1
  Item held = slot->current().second;  // c2, as a stage's cabinet state holds it
  std::weak_ptr<const cab_ir::CabIrItem> current = held;
  OneStage none("a1", "", 0.0, true, true);
  residence.bind(none.buses(), {});
  EXPECT_EQ(residence.size(), 0U);
  EXPECT_EQ(residence.generation_floor(), 3U);  // past the removed slot's generation 2
  EXPECT_EQ(residence.orphaned(), 2U);

  // The last programs naming the old slot are freed: the residence still holds c2 for
  // the stage, and frees c1 at the next bind.
  program.bindings[0].cab_slot = nullptr;
  std::weak_ptr<CabIrSlot> gone = slot;
  slot.reset();
  ASSERT_TRUE(gone.expired());
  OneStage again("a1", "c1", 0.0, true, true);
  residence.bind(again.buses(), {});
  EXPECT_EQ(again.bindings[0].cab_slot->generation(), 3U);
  EXPECT_TRUE(retired.expired());
  EXPECT_FALSE(current.expired());
  EXPECT_EQ(residence.orphaned(), 1U);
  held.reset();  // the stage lets go; the connection thread frees it
  EXPECT_FALSE(current.expired());
  residence.bind(again.buses(), {});
  EXPECT_TRUE(current.expired());
  EXPECT_EQ(residence.orphaned(), 0U);
}

TEST(CabResidence, GenerationFloorSurvivesARetune) {
  const auto plan = FftPlan::new_plan();
  FakeStore store;
  store.cabs["c1"] = std::make_shared<const media_decode::DecodedAudio>(decoded({{0.5F, 0.25F}}, 44100.0));
  CabResidence residence(48000);
  OneStage program("a1", "c1", 0.0, true, true);
  residence.bind(program.buses(), {});
  EXPECT_EQ(program.bindings[0].cab_slot->generation(), 0U);
  EXPECT_EQ(residence.generation_floor(), 1U);
  residence.settle(store, plan.get(), false);
  EXPECT_EQ(program.bindings[0].cab_slot->generation(), 1U);
  EXPECT_EQ(program.bindings[0].cab_slot->current().second->ir.rate, 48000U);

  residence.clear(44100);
  EXPECT_EQ(residence.size(), 0U);
  EXPECT_EQ(residence.generation_floor(), 2U);
  OneStage again("a1", "c1", 0.0, true, true);
  residence.bind(again.buses(), {});
  EXPECT_EQ(again.bindings[0].cab_slot->generation(), 2U);
  EXPECT_EQ(again.bindings[0].cab_slot->rate(), 44100U);
  const auto settled = residence.settle(store, plan.get(), true);
  EXPECT_TRUE(settled.notices.empty());
  EXPECT_EQ(again.bindings[0].cab_slot->current().second->ir.rate, 44100U);
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
