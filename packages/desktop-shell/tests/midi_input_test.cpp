/*
 * Drives MIDI input from port list to page text: a scripted backend supplies ports and messages,
 * the poller publishes device lists on the bridge and opens connections, and the forwarder turns
 * captured messages into texts. Each pass() is one poll, so the tests change the ports between
 * passes and read the page's queue afterwards. Captured messages cross one bounded queue that
 * closes when its senders are gone. The forwarder returns only then, so the poller must be
 * destroyed before the forwarder runs on the same thread. The last test uses the ALSA backend
 * instead.
 */
#include "midi_input.hpp"

#include <gtest/gtest.h>

namespace {
namespace TARVIK_UNITY_ID {

namespace mi = tarvik_desktop_lib::midi_input;
namespace wb = tarvik_desktop_lib::ws_bridge;
namespace layer = tarvik_platform::midi_input;
using Bytes = std::vector<std::uint8_t>;

// A page on the bridge: its queue of texts, read without a socket.
struct Page {
  // The bridge's sender and this struct share the queue, so whatever the bridge sends to its
  // clients can be read here directly.
  explicit Page(wb::BridgeState& state) : queue(std::make_shared<wb::ClientQueue>()) {
    state.add_client(wb::ClientSender(queue));
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    // The sender stays open, so only what is already queued is taken.
    while (auto text = queue->try_pop()) out.push_back(std::move(*text));
    return out;
  }
  std::shared_ptr<wb::ClientQueue> queue;
};

// state must stay declared before page, whose constructor registers with it; members are
// initialized in order of declaration.
struct Rig {
  Rig() : state(wb::BridgeState::create()), backend(std::make_shared<layer::ScriptedBackend>()), page(*state) {}
  // The rig keeps the queue but no sender, so the queue can close once the poller made here is
  // gone. Creating the client here also puts the enumerator first in client_names().
  mi::Poller poller() {
    return mi::Poller(state, mi::CaptureSender(queue), backend, backend->create_client(mi::kEnumeratorName));
  }
  std::shared_ptr<wb::BridgeState> state;
  std::shared_ptr<layer::ScriptedBackend> backend;
  std::shared_ptr<mi::CaptureQueue> queue = std::make_shared<mi::CaptureQueue>(mi::kCaptureCapacity);
  Page page;
};

std::string devices(std::string_view body) { return R"({"type":"devices","devices":[)" + std::string(body) + "]}"; }

TEST(MidiInput, PortsArePublishedByTheirIdentifierSetOnly) {
  Rig rig;
  auto poller = rig.poller();
  poller.pass();  // an empty list at the first pass publishes nothing
  EXPECT_TRUE(rig.page.drain().empty());
  rig.backend->set_ports({{"p1", "Keys"}});
  poller.pass();
  EXPECT_EQ(rig.page.drain(), std::vector<std::string>{devices(R"({"id":"p1","name":"Keys","state":"connected"})")});
  EXPECT_EQ(rig.backend->open_connections("p1"), 1u);
  // A new name or a new order of the same ports publishes nothing.
  rig.backend->set_ports({{"p1", "Keys 2"}});
  poller.pass();
  // The page was not drained after the rename, so the single text found below also proves that the
  // rename published nothing. A port without a name is listed as "Unknown".
  rig.backend->set_ports({{"p2", std::nullopt}, {"p1", "Keys"}});
  poller.pass();
  EXPECT_EQ(rig.page.drain(), std::vector<std::string>{devices(
                                  R"({"id":"p2","name":"Unknown","state":"connected"},{"id":"p1","name":"Keys","state":"connected"})")});
  rig.backend->set_ports({{"p1", "Keys"}, {"p2", "Pads"}});
  poller.pass();
  EXPECT_TRUE(rig.page.drain().empty());
  // Removal closes the connection and publishes the shorter list.
  rig.backend->set_ports({});
  poller.pass();
  EXPECT_EQ(rig.page.drain(), std::vector<std::string>{devices("")});
  EXPECT_EQ(rig.backend->open_connections("p1"), 0u);
  // One enumerating client and one for each port connected. A third input client would mean that a
  // rename or reorder had reconnected a port.
  EXPECT_EQ(rig.backend->client_names(),
            (std::vector<std::string>{"tar.vik enumerator", "tar.vik input", "tar.vik input"}));
  EXPECT_EQ(rig.backend->input_port_names(), (std::vector<std::string>{"tar.vik", "tar.vik"}));
}

TEST(MidiInput, AFailedConnectStaysListedAndIsRetriedNextPass) {
  Rig rig;
  auto poller = rig.poller();
  rig.backend->set_ports({{"p1", "Keys"}});
  // Only the first connect fails. The list goes out regardless, and the retry publishes nothing
  // because the identifier set has not changed.
  rig.backend->fail_connects("p1", 1);
  poller.pass();
  EXPECT_EQ(rig.page.drain().size(), 1u);
  EXPECT_EQ(rig.backend->open_connections("p1"), 0u);
  poller.pass();
  EXPECT_EQ(rig.backend->open_connections("p1"), 1u);
  EXPECT_TRUE(rig.page.drain().empty());
}

TEST(MidiInput, TheCallbackFiltersByFirstByteAndTheForwarderSendsOneEventEach) {
  Rig rig;
  {
    auto poller = rig.poller();
    rig.backend->set_ports({{"p1", "Keys"}});
    poller.pass();
    // Takes the device list out of the way, so the texts counted later are MIDI events alone.
    rig.page.drain();
    const std::vector<Bytes> dropped{{}, {0xF0, 1, 0xF7}, {0xF1, 3}, {0xF7}, {0xF8}, {0xFE}};
    for (const auto& b : dropped) rig.backend->inject("p1", b, 1);
    // Start, continue, stop and song position pass although other system messages are dropped, and
    // so does a first byte below 0x80. Stamps run from 1500 in this order, so the fifth message,
    // 0xF2, arrives as texts[4] with 1504.
    const std::vector<Bytes> passed{{0x90, 60, 100}, {0xFA}, {0xFB}, {0xFC}, {0xF2, 1, 2}, {0x40}};
    std::uint64_t stamp = 1500;
    for (const auto& b : passed) rig.backend->inject("p1", b, stamp++);
  }  // the poller and its connections are gone: the queue closes once drained
  mi::run_forwarder(rig.state, rig.queue);
  const auto texts = rig.page.drain();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], R"({"type":"midi","deviceId":"p1","events":[{"tUs":1500,"data":[144,60,100]}]})");
  EXPECT_EQ(texts[1], R"({"type":"midi","deviceId":"p1","events":[{"tUs":1501,"data":[250]}]})");
  EXPECT_EQ(texts[4], R"({"type":"midi","deviceId":"p1","events":[{"tUs":1504,"data":[242,1,2]}]})");
  EXPECT_EQ(texts[5], R"({"type":"midi","deviceId":"p1","events":[{"tUs":1505,"data":[64]}]})");
}

TEST(MidiInput, AFullCaptureQueueDropsTheNewest) {
  Rig rig;
  {
    auto poller = rig.poller();
    rig.backend->set_ports({{"p1", "Keys"}});
    poller.pass();
    rig.page.drain();
    // Nothing reads the queue meanwhile. With room for 1,024, stamps 0 to 1023 stay and 1024 to
    // 1999 are dropped, so the last one popped is capacity minus one.
    for (std::uint64_t i = 0; i < 2000; ++i) rig.backend->inject("p1", Bytes{0x90, 60, 100}, i);
  }
  // Held until now, the forwarder would find the first 1,024 and then the closed queue.
  std::size_t queued = 0;
  std::uint64_t last = 0;
  while (auto captured = rig.queue->pop()) {
    ++queued;
    last = captured->t_us;
  }
  EXPECT_EQ(queued, mi::kCaptureCapacity);
  EXPECT_EQ(last, mi::kCaptureCapacity - 1);
}

TEST(MidiInput, WithoutAnEnumeratingClientInputStaysOffSilently) {
  auto state = wb::BridgeState::create();
  auto backend = std::make_shared<layer::ScriptedBackend>();
  backend->fail_client_creation(true);
  auto queue = std::make_shared<mi::CaptureQueue>(mi::kCaptureCapacity);
  testing::internal::CaptureStderr();
  // The only sender is handed over here and ends with the loop, which is what lets the forwarder
  // below return.
  mi::run_poll_loop(state, mi::CaptureSender(queue), backend);  // returns at once
  mi::run_forwarder(state, queue);                               // the queue is closed
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(state->devices(), devices(""));
}

TEST(MidiInput, TheSequencerBackendWithoutASequencerIsSilent) {
  auto state = wb::BridgeState::create();
  auto queue = std::make_shared<mi::CaptureQueue>(mi::kCaptureCapacity);
  auto alsa = layer::alsa_backend();
  // The test needs a machine where creating a client fails; with a sequencer present the loop
  // would have a client to poll with.
  if (auto probe = alsa->create_client("probe")) GTEST_SKIP() << "this machine has an ALSA sequencer";
  testing::internal::CaptureStderr();
  mi::run_poll_loop(state, mi::CaptureSender(queue), alsa);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(state->devices(), devices(""));
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
