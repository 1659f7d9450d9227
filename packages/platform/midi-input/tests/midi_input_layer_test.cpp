/*
 * Checks the MIDI input path at two levels. The decoder tests feed hand-built sequencer events to
 * one decoder and compare the byte messages each feed returns, including system exclusive data
 * held over between feeds. The layer tests go from backend to client to port to connection and
 * collect what the callback receives, first with a scripted backend whose ports and failures the
 * test sets, then with the real sequencer. That last test is skipped where the sequencer does not
 * open.
 */
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "alsa_decode.hpp"
#include "midi_input_layer.hpp"

namespace {

using namespace tarvik_platform::midi_input;
using Bytes = std::vector<std::uint8_t>;

// The event points into `chunk` and copies nothing, so the vector must stay alive and unresized
// until the event has been fed. The non-const reference also keeps temporaries from binding.
snd_seq_event_t sysex(Bytes& chunk) {
  snd_seq_event_t e{};
  e.type = SND_SEQ_EVENT_SYSEX;
  e.flags = SND_SEQ_EVENT_LENGTH_VARIABLE;
  e.data.ext.len = static_cast<unsigned>(chunk.size());
  e.data.ext.ptr = chunk.data();
  return e;
}

TEST(AlsaDecode, ChannelAndSystemEventsBecomeWholeMessagesWithoutRunningStatus) {
  AlsaMessageDecoder decoder;
  snd_seq_event_t on{};
  snd_seq_ev_set_noteon(&on, 0, 60, 100);
  EXPECT_EQ(decoder.feed(on), std::vector<Bytes>{(Bytes{0x90, 60, 100})});
  // A second note on the same channel keeps its status byte.
  snd_seq_ev_set_noteon(&on, 0, 62, 90);
  // The status byte must be repeated: 0x90 again, although the previous message had the same one.
  EXPECT_EQ(decoder.feed(on), std::vector<Bytes>{(Bytes{0x90, 62, 90})});
  snd_seq_event_t off{};
  snd_seq_ev_set_noteoff(&off, 3, 60, 0);
  // The channel is the low half of the status byte: note-off 0x80 with channel 3 gives 0x83.
  EXPECT_EQ(decoder.feed(off), std::vector<Bytes>{(Bytes{0x83, 60, 0})});
  snd_seq_event_t clock{};
  clock.type = SND_SEQ_EVENT_CLOCK;
  EXPECT_EQ(decoder.feed(clock), std::vector<Bytes>{Bytes{0xF8}});
  snd_seq_event_t start{};
  start.type = SND_SEQ_EVENT_START;
  EXPECT_EQ(decoder.feed(start), std::vector<Bytes>{Bytes{0xFA}});
  snd_seq_event_t not_midi{};
  not_midi.type = SND_SEQ_EVENT_PORT_SUBSCRIBED;
  // A port subscription notice is sequencer bookkeeping with no MIDI bytes, so it must yield an
  // empty list and not an empty message.
  EXPECT_TRUE(decoder.feed(not_midi).empty());
}

TEST(AlsaDecode, SystemExclusiveChunksAreGatheredIntoOneMessage) {
  AlsaMessageDecoder decoder;
  Bytes first{0xF0, 0x7E, 0x00};
  Bytes second{0x06, 0x01};
  // This chunk ends one dump and starts another. Its first two bytes complete the seven-byte
  // message (3 + 2 + 2), while 0xF0 0x11 must be held back for the next feed.
  Bytes last{0x02, 0xF7, 0xF0, 0x11};
  Bytes rest{0xF7};
  EXPECT_TRUE(decoder.feed(sysex(first)).empty());
  EXPECT_TRUE(decoder.feed(sysex(second)).empty());
  EXPECT_EQ(decoder.feed(sysex(last)), std::vector<Bytes>{(Bytes{0xF0, 0x7E, 0x00, 0x06, 0x01, 0x02, 0xF7})});
  // The dump that began in the same chunk ends in the next.
  EXPECT_EQ(decoder.feed(sysex(rest)), std::vector<Bytes>{(Bytes{0xF0, 0x11, 0xF7})});
  // Bytes outside a dump are ignored.
  Bytes stray{0x01, 0x02, 0xF7};
  // The closing 0xF7 does not produce a message here, because no 0xF0 came before it.
  EXPECT_TRUE(decoder.feed(sysex(stray)).empty());
}

TEST(ScriptedLayer, ListsFindsConnectsDeliversAndCloses) {
  auto backend = std::make_shared<ScriptedBackend>();
  backend->set_ports({{"p1", "Keys"}, {"p2", std::nullopt}});
  auto client = backend->create_client("lister");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->input_ports(), (std::vector<PortInfo>{{"p1", "Keys"}, {"p2", std::nullopt}}));
  EXPECT_FALSE(client->find_port("p3"));
  const auto port = client->find_port("p1");
  ASSERT_TRUE(port);
  std::vector<std::pair<Bytes, std::uint64_t>> got;
  // A span owns nothing, so the bytes are copied into `got` for the comparisons after the callback
  // returns.
  auto connection = client->connect(*port, "in", [&](std::span<const std::uint8_t> b, std::uint64_t t) {
    got.emplace_back(Bytes(b.begin(), b.end()), t);
  });
  ASSERT_TRUE(connection);
  const Bytes note{0x90, 60, 100};
  // The count is the number of connections reached: 1 while the connection is open, 0 once it is
  // reset. `got` is compared straight afterwards without waiting, so the scripted delivery has to
  // happen inside the call.
  EXPECT_EQ(backend->inject("p1", note, 1500), 1u);
  EXPECT_EQ(got, (std::vector<std::pair<Bytes, std::uint64_t>>{{note, 1500}}));
  connection.reset();
  EXPECT_EQ(backend->inject("p1", note, 1600), 0u);
  EXPECT_EQ(got.size(), 1u);
  // One failure is armed for p1, so the first connect fails and the second succeeds on the same
  // port.
  backend->fail_connects("p1", 1);
  EXPECT_FALSE(client->connect(*port, "in", [](auto, auto) {}));
  EXPECT_TRUE(client->connect(*port, "in", [](auto, auto) {}));
  backend->fail_client_creation(true);
  EXPECT_FALSE(backend->create_client("x"));
  // The refused client "x" must leave no trace in the list of names.
  EXPECT_EQ(backend->client_names(), (std::vector<std::string>{"lister"}));
  // A name of the system that is not UTF-8 is listed with U+FFFD in place of its bad bytes.
  backend->set_ports({{"p1", "Caf\xC3\xA9 \xFF\xC3"}});
  // The valid pair C3 A9 stays as it is. FF cannot start a character and the last C3 lacks its
  // second byte, so each becomes its own U+FFFD (EF BF BD).
  EXPECT_EQ(client->input_ports(), (std::vector<PortInfo>{{"p1", "Caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

// The real sequencer, where this machine has one: a client of the test's own offers a
// readable port, which is listed as "client:port" (its name's byte that is not UTF-8 as
// U+FFFD) and whose note-on arrives whole.
TEST(AlsaLayer, AReadablePortOfAnotherClientIsListedAndDelivers) {
  auto backend = alsa_backend();  // also keeps ALSA's own error lines quiet
  snd_seq_t* probe = nullptr;
  if (snd_seq_open(&probe, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
    // If the probe cannot open the sequencer, the backend must fail to create a client as well.
    // That is checked before the rest is skipped.
    auto client = backend->create_client("tar.vik enumerator");
    EXPECT_FALSE(client) << "a client was created although the sequencer does not open";
    GTEST_SKIP() << "no ALSA sequencer here (/dev/snd/seq does not open)";
  }
  snd_seq_set_client_name(probe, "tarvik test keyboard");
  // The two capabilities let other clients read from this port and subscribe to it, which the
  // connection below depends on.
  const int out_port =
      snd_seq_create_simple_port(probe, "keys \xFF", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                 SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  ASSERT_GE(out_port, 0);
  // The sequencer assigns the client number at run time, so the expected id is built here, for
  // example "128:0".
  const std::string id = std::to_string(snd_seq_client_id(probe)) + ":" + std::to_string(out_port);
  auto lister = backend->create_client("tar.vik enumerator");
  ASSERT_TRUE(lister);
  const auto ports = lister->input_ports();
  // The machine may have other readable ports, so the test looks for its own among them and does
  // not compare the whole list.
  EXPECT_TRUE(std::ranges::any_of(
      ports, [&](const PortInfo& p) { return p.id == id && p.name == "keys \xEF\xBF\xBD"; }));
  auto client = backend->create_client("tar.vik input");
  const auto port = client->find_port(id);
  ASSERT_TRUE(port);
  // The callback may run on another thread than the test, so `got` is guarded by this mutex and
  // its arrival signalled through the condition variable.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Bytes> got;
  auto connection = client->connect(*port, "tar.vik", [&](std::span<const std::uint8_t> b, std::uint64_t) {
    std::lock_guard lock(m);
    got.emplace_back(b.begin(), b.end());
    cv.notify_all();
  });
  ASSERT_TRUE(connection);
  snd_seq_event_t ev{};
  snd_seq_ev_set_source(&ev, out_port);
  // The event is addressed to whoever subscribes to the port, and direct mode bypasses queue
  // scheduling. Without a subscription made by connect() it would reach nobody.
  snd_seq_ev_set_subs(&ev);
  snd_seq_ev_set_direct(&ev);
  snd_seq_ev_set_noteon(&ev, 0, 60, 100);
  snd_seq_event_output_direct(probe, &ev);
  std::unique_lock lock(m);
  // The predicate also covers a note that arrived before the wait began. Five seconds is the upper
  // bound, not a fixed delay.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  // EXPECT_TRUE does not stop the test, so front() needs its own check for an empty vector.
  if (!got.empty()) {
    EXPECT_EQ(got.front(), (Bytes{0x90, 60, 100}));
  }
  // Released before the connection closes, so that a callback waiting for `m` can finish. Holding
  // it could deadlock if closing waits for that callback.
  lock.unlock();
  connection.reset();
  snd_seq_close(probe);
}

}  // namespace
