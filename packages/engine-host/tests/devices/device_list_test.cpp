/*
 * Checks how audio devices become an ordered list of rows, and how list and selectOutput requests
 * are answered. The fixture tests describe a machine as a simulated device table, list it through
 * PlatformDevices and compare exact rows, their order and the diagnostic lines written. That
 * table, injected faults and the diagnostic sink are shared by the whole process, so a test
 * configures them before listing and the fixture puts them back. The surface tests need no
 * simulated platform: a scripted enumerator supplies the rows, and a recording selector shows
 * which requests got as far as choosing an output.
 */
#include "device_list.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "diag.hpp"
#include "sim_control.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace dv = tarvik_engine_host::devices;
namespace ad = tarvik_platform::audio_devices;
namespace sim = tarvik_platform::coreaudio_sim;
namespace table = tarvik_platform::sim_audio;
using tarvik_engine_host::payload::Payload;
using dv::DeviceKind;
using dv::DeviceRow;

// The sink is a plain function with no state of its own, so captured lines live here. Only
// capture_line takes the mutex; the fixture and tests touch g_lines directly, and so must do it
// when no logging call is running.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void capture_line(std::string_view line) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

table::DeviceSpec spec(std::string uid, std::string name, std::uint32_t in, std::uint32_t out) {
  table::DeviceSpec s;
  s.uid = std::move(uid);
  s.name = std::move(name);
  s.input_channels = in;
  s.output_channels = out;
  return s;
}

class DeviceList : public ::testing::Test {
 protected:
  // Lines are cleared before the sink is installed, so a test that expects silence is not failed
  // by an earlier test's output.
  void SetUp() override {
    g_lines.clear();
    tarvik_common::diag::set_sink_for_tests(&capture_line);
  }
  // The sink goes first, so nothing said while resetting is captured. Faults are cleared because
  // one that was never used up would hit the next test's platform calls, and the default table
  // replaces whatever the test configured.
  void TearDown() override {
    tarvik_common::diag::set_sink_for_tests(nullptr);
    sim::clear_faults();
    sim::configure(table::default_table(), sim::Driver::Timer);
  }
  // Lists the table as it is at this moment. A failed listing is recorded as a test failure and
  // gives an empty vector, so the caller's comparison still runs instead of reading a missing
  // value.
  static std::vector<DeviceRow> list() {
    auto rows = dv::PlatformDevices(ad::simulated_host()).list();
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().text());
    return rows.value_or(std::vector<DeviceRow>{});
  }
};

TEST_F(DeviceList, DefaultsLeadAndOwnAggregatesAreHiddenByUid) {
  table::DeviceTable t;
  // A device gives one row per direction that has channels. These five devices would make seven
  // rows: SimBuiltIn, the aggregate uid and nothing else count twice. Hiding the aggregate leaves
  // the five expected below.
  t.devices = {spec("MicA", "Mic A", 2, 0), spec("SpkB", "Speakers B", 0, 2),
               spec("SimBuiltIn", "Sim Built-in Audio", 2, 2),
               spec("com.tarvik.aggregate.host.42.0", "tar.vik engine host", 2, 2),
               // Named like an aggregate but not one of ours: listed.
               spec("Other", "tar.vik engine host", 0, 2)};
  t.default_input = "SimBuiltIn";
  t.default_output = "SimBuiltIn";
  sim::configure(t, sim::Driver::Timer);
  // The default input leads, then the default output, then the remaining rows in table order.
  const std::vector<DeviceRow> want = {
      {"coreaudio:SimBuiltIn", "Sim Built-in Audio", DeviceKind::Input},
      {"coreaudio:SimBuiltIn", "Sim Built-in Audio", DeviceKind::Output},
      {"coreaudio:MicA", "Mic A", DeviceKind::Input},
      {"coreaudio:SpkB", "Speakers B", DeviceKind::Output},
      {"coreaudio:Other", "tar.vik engine host", DeviceKind::Output},
  };
  EXPECT_EQ(list(), want);
  // Hiding an own aggregate is silent, unlike omitting a device whose id or name cannot be read.
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(DeviceList, DefaultsOfTheirOwnKindOnlyMoveForward) {
  table::DeviceTable t;
  // A works in both directions but is the default for neither, so both its rows fall behind B and
  // C although it comes first in the table.
  t.devices = {spec("A", "A", 2, 2), spec("B", "B", 2, 0), spec("C", "C", 0, 2)};
  t.default_input = "B";
  t.default_output = "C";
  sim::configure(t, sim::Driver::Timer);
  const std::vector<DeviceRow> want = {
      {"coreaudio:B", "B", DeviceKind::Input},
      {"coreaudio:C", "C", DeviceKind::Output},
      {"coreaudio:A", "A", DeviceKind::Input},
      {"coreaudio:A", "A", DeviceKind::Output},
  };
  EXPECT_EQ(list(), want);

  // A scripted list sorts the same way; a default of the other kind does not lead.
  dv::ScriptedEnumerator scripted({{"scripted:output", "Out", DeviceKind::Output},
                                   {"scripted:input", "In", DeviceKind::Input},
                                   {"scripted:both", "Both", DeviceKind::Input}},
                                  std::string("scripted:input"), std::string("scripted:input"));
  // The id given as default output belongs to an Input row, so no Output row matches it and none
  // is moved. Only the input default leads; the other two rows keep their scripted order.
  const std::vector<DeviceRow> scripted_want = {{"scripted:input", "In", DeviceKind::Input},
                                                {"scripted:output", "Out", DeviceKind::Output},
                                                {"scripted:both", "Both", DeviceKind::Input}};
  EXPECT_EQ(*scripted.list(), scripted_want);
}

TEST_F(DeviceList, DevicesWithoutIdOrNameAreOmittedWithOneLineEach) {
  // Anon has both directions and would make two rows, yet the omission is logged once per device.
  // With no uid to quote, its line cannot say which device it was.
  auto anon = spec("Anon", "Anonymous", 2, 2);
  anon.uid_readable = false;
  // The line break in the uid checks escaping: the log must show a backslash and an n, so that one
  // omission stays one line of output.
  auto nameless = spec("Bad\nUid", "x", 0, 2);
  nameless.name_readable = false;
  table::DeviceTable t;
  t.devices = {anon, nameless, spec("Ok", "Ok", 0, 2)};
  sim::configure(t, sim::Driver::Timer);
  const std::vector<DeviceRow> want = {{"coreaudio:Ok", "Ok", DeviceKind::Output}};
  EXPECT_EQ(list(), want);
  const std::vector<std::string> lines = {
      "[engine-host] devices.list: omitting a device the platform reports no id for\n",
      "[engine-host] devices.list: omitting coreaudio:Bad\\nUid \u2014 the platform reports no name for it\n"};
  EXPECT_EQ(g_lines, lines);
}

TEST_F(DeviceList, PlatformFailureIsTheListError) {
  // The fault strikes the first size query for the device list, once. Its status, -50, has to
  // reappear in the error text, which shows that the platform's code is carried through and not
  // replaced by an empty list.
  sim::inject_fault({.call = "AudioObjectGetPropertyDataSize",
                     .selector = kAudioHardwarePropertyDevices,
                     .status = -50,
                     .skip = 0,
                     .times = 1,
                     .size = std::nullopt});
  auto rows = dv::PlatformDevices(ad::simulated_host()).list();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().text(), "devices.list: BackendSpecific { err: \"listing the devices failed (-50)\" }");
}

// Notes each id before deciding the outcome, so a selection that fails still counts as having
// reached the selector.
class RecordingSelector : public dv::OutputSelector {
 public:
  std::expected<dv::CaptureOpened, std::string> select_output(const std::optional<std::string>& id) override {
    calls.push_back(id);
    if (id && *id == "coreaudio:Broken") return std::unexpected(std::string("no such output"));
    // A fixed result the test can recognise when it comes back in the reply's adopt field.
    return dv::CaptureOpened{2, 48000};
  }
  std::vector<std::optional<std::string>> calls;
};

TEST(DevicesSurface, ListAndSelectOutput) {
  auto selector = std::make_shared<RecordingSelector>();
  dv::DevicesSurface surface{
      std::make_shared<dv::ScriptedEnumerator>(
          std::vector<DeviceRow>{{"scripted:input", "In", DeviceKind::Input}}, std::nullopt, std::nullopt),
      selector};

  auto listed = dv::handle_request(surface, std::nullopt, "list", Payload(tarvik_engine_host::payload::Array{}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->value, Payload::array({Payload::object({{"id", "scripted:input"},
                                                            {"label", "In"},
                                                            {"kind", "input"}})}));

  // An empty error means the call must succeed. An empty selected means the selector was called
  // without an id; it is not looked at where the argument itself is refused, as with 5.
  struct Case {
    Payload args;
    std::optional<std::string> error;
    std::optional<std::string> selected;
  };
  // No argument, null and undefined all reach the selector as a selection without an id.
  const std::vector<Case> cases = {
      {Payload::array({}), std::nullopt, std::nullopt},
      {Payload::array({Payload(nullptr)}), std::nullopt, std::nullopt},
      {Payload::array({Payload(tarvik_engine_host::payload::Undefined{})}), std::nullopt, std::nullopt},
      {Payload::array({"coreaudio:SpkB"}), std::nullopt, "coreaudio:SpkB"},
      {Payload::array({5}), "devices.selectOutput requires a DeviceId string or null", std::nullopt},
      {Payload::array({"coreaudio:Broken"}), "no such output", "coreaudio:Broken"},
  };
  for (const auto& c : cases) {
    selector->calls.clear();
    auto r = dv::handle_request(surface, std::nullopt, "selectOutput", c.args);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->value.is_undefined());
      EXPECT_EQ(r->adopt, (dv::CaptureOpened{2, 48000}));
    }
    // Tells the two failures apart: a bad argument must stop before the selector, while "no such
    // output" is the selector's own answer, so exactly one call with "coreaudio:Broken" must be on
    // record.
    if (c.error && *c.error != "no such output") {
      EXPECT_TRUE(selector->calls.empty());
    } else {
      ASSERT_EQ(selector->calls.size(), 1u);
      EXPECT_EQ(selector->calls[0], c.selected);
    }
  }

  // A recording in flight refuses any selection, before the argument is looked at.
  selector->calls.clear();
  // The argument is well formed, so the refusal can come only from the active take, whose two
  // values both appear in the message.
  auto refused = dv::handle_request(surface, dv::ActiveTake{"rec-3", "track-1"}, "selectOutput",
                                    Payload::array({"coreaudio:SimBuiltIn"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "devices.selectOutput refused: recording rec-3 is in flight on track track-1; moving the output device "
            "tears down the callback that take is being captured through \u2014 stop the recording first");
  EXPECT_TRUE(selector->calls.empty());
}

TEST(DevicesSurface, MissingPartsAndOtherMethodsAreUnavailable) {
  // This surface can list but has no selector, and the next has neither part. An absent part must
  // be answered with the same error as an unknown method such as refresh, not dereferenced.
  dv::DevicesSurface separate{std::make_shared<dv::ScriptedEnumerator>(std::vector<DeviceRow>{}, std::nullopt,
                                                                       std::nullopt),
                              nullptr};
  dv::DevicesSurface empty;
  const Payload none = Payload::array({});
  const std::vector<std::tuple<dv::DevicesSurface*, std::string, std::string>> cases = {
      {&separate, "selectOutput", "Unavailable engine method: devices.selectOutput"},
      {&separate, "refresh", "Unavailable engine method: devices.refresh"},
      {&empty, "list", "Unavailable engine method: devices.list"},
  };
  for (const auto& [surface, method, text] : cases) {
    auto r = dv::handle_request(*surface, std::nullopt, method, none);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), text);
  }
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
