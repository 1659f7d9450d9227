/*
 * Sends library requests by method name through the servant and checks the replies, the error
 * texts and the change events. Requests run on a connection to a library opened in a fresh
 * temporary directory for each test. A change reaches the requester through the events vector
 * passed with the call, and reaches other connections through the queues they registered on
 * opening. A connection opened without a queue can still make requests and cause announcements,
 * but receives none from others.
 */
#include "assets_servant.hpp"

#include <gtest/gtest.h>

#include "asset_library_record.hpp"
#include "outbound.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace TARVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tarvik_engine_host;
using asset_library::AssetLibrary;
using asset_residency::AssetKind;
using assets_connection::AssetsConnection;
using outbound::Outbound;
using payload::Payload;

Payload args(std::initializer_list<Payload> elements) { return Payload::array(elements); }

// A string literal passed here ends at its first zero byte, so contents with embedded zeros need
// an explicit length.
Payload bytes(std::string_view text) { return Payload(payload::Bytes(text.begin(), text.end())); }

// Every event queued on `queue` so far (closes it to take without waiting).
std::vector<Payload> drain(Outbound& queue) {
  // Closing comes first because the take would otherwise wait on an empty queue. The queue is
  // spent afterwards, so a test drains each one once, at its end.
  queue.close();
  std::vector<Payload> events;
  for (auto& item : queue.take_blocking()) {
    // Items other than events are skipped without failing the test.
    if (auto* event = std::get_if<outbound::Outgoing::Event>(&item.value)) events.push_back(event->payload);
  }
  return events;
}

class AssetsServantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = AssetLibrary::open(tmp.path());
    // A fatal failure in SetUp keeps the test body from running, so tests can use the library
    // pointer without checking it.
    ASSERT_TRUE(opened.has_value());
    library = *opened;
  }

  // Clears events before each request, so afterwards the vector holds just the changes announced
  // by the latest one.
  std::expected<Payload, transport_clock::HostError> call(AssetsConnection& connection,
                                                          std::string_view method, const Payload& arguments) {
    events.clear();
    return assets_servant::handle_request(connection, events, method, arguments);
  }

  // Declared before the library so that it is destroyed after the fixture's pointer to it, since
  // members are destroyed in reverse order.
  tarvik_test::TempDir tmp;
  std::shared_ptr<AssetLibrary> library;
  std::vector<Payload> events;
};

TEST_F(AssetsServantTest, RefusesBadArgumentsInOrderWithoutTouchingTheLibrary) {
  auto a = AssetsConnection::open(library, nullptr);
  // An array of floats does not count as bytes, even though it is binary data.
  const Payload f32 = Payload(payload::F32Array{1.0f});
  const Payload full = Payload::object({{"kind", "cab-ir"}, {"id", "x"}, {"name", "n"}});
  struct Case {
    std::string_view method;
    Payload arguments;
    std::string_view message;
  };
  // Several cases hold more than one fault and so fix the order of the checks. A save with no
  // arguments lacks bytes too, yet the missing asset is reported. An asset of kind amp has neither
  // id nor name, yet the kind is reported. Kind names are matched with their exact case, so
  // NAM-MODEL and Soundfont are refused.
  const std::vector<Case> cases = {
      {"list", args({}), "assets requires a valid asset kind"},
      {"list", args({payload::Undefined{}}), "assets requires a valid asset kind"},
      {"list", args({"NAM-MODEL"}), "assets requires a valid asset kind"},
      {"list", Payload(nullptr), "assets requires a valid asset kind"},
      {"load", args({"nam-model"}), "assets requires an asset id"},
      {"remove", args({"cab-ir", 5}), "assets requires an asset id"},
      {"touch", args({5, "x"}), "assets requires a valid asset kind"},
      {"save", args({}), "assets.save requires an asset"},
      {"save", args({payload::Undefined{}, bytes("b")}), "assets.save requires an asset"},
      {"save", args({Payload::object({{"kind", "amp"}}), bytes("b")}), "assets requires a valid asset kind"},
      {"save", args({"cab-ir", bytes("b")}), "assets requires a valid asset kind"},
      {"save", args({Payload::object({{"kind", "cab-ir"}, {"name", "n"}}), bytes("b")}),
       "assets requires an asset id"},
      {"save", args({full, f32}), "assets.save requires bytes"},
      {"save", args({full}), "assets.save requires bytes"},
      {"save", args({Payload::object({{"kind", "cab-ir"}, {"id", "x"}, {"name", 3}}), bytes("b")}),
       "assets requires an asset name"},
      {"ingest", args({}), "assets.ingest requires an asset"},
      {"ingest", args({Payload::object({{"kind", "Soundfont"}, {"name", "n"}}), bytes("b")}),
       "assets requires a valid asset kind"},
      {"ingest", args({Payload::object({{"kind", "soundfont"}, {"name", "n"}}), "b"}),
       "assets.ingest requires bytes"},
      {"ingest", args({Payload::object({{"kind", "soundfont"}}), bytes("b")}),
       "assets requires an asset name"},
      {"rename", args({"cab-ir", "x"}), "Unavailable engine method: assets.rename"},
  };
  for (const auto& c : cases) {
    auto result = call(a, c.method, c.arguments);
    ASSERT_FALSE(result.has_value()) << c.method << " " << c.message;
    EXPECT_EQ(result.error(), transport_clock::HostError::message(std::string(c.message))) << c.method;
    EXPECT_TRUE(events.empty());
  }
  for (AssetKind kind : asset_residency::kAllAssetKinds) {
    // The refusals must come before anything is written. is_empty throws for a missing directory,
    // so this also relies on the library having created one for each kind.
    EXPECT_TRUE(fs::is_empty(library->kind_dir(kind))) << kind_name(kind);
  }
}

TEST_F(AssetsServantTest, SavesListsAndLoadsPayloads) {
  auto a = AssetsConnection::open(library, nullptr);
  // The stored metadata is filtered: of the two gear entries the first wins, the unknown colour
  // key is dropped, and the numeric toneId does not appear in the expected result.
  const Payload asset = Payload::object({{"kind", "nam-model"},
                                         {"id", "user-sha256:1"},
                                         {"name", "Crunch"},
                                         {"toneId", 42},
                                         {"gear", "amp"},
                                         {"source", "tone3000"},
                                         {"gear", "second"},
                                         {"colour", "red"}});
  auto saved = call(a, "save", args({asset, bytes("\x01\x02")}));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, Payload(nullptr));

  // Loading an absent asset succeeds with null; it is not an error.
  auto missing = call(a, "load", args({"nam-model", "never"}));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, Payload(nullptr));

  auto loaded = call(a, "load", args({"nam-model", "user-sha256:1"}));
  ASSERT_TRUE(loaded.has_value());
  const Payload* meta = loaded->get("meta");
  ASSERT_NE(meta, nullptr);
  // The time of saving cannot be known beforehand, so it is copied from the reply into the
  // expected value, and the comparison then fixes the remaining fields.
  const double cached_at = *meta->get("cachedAt")->as_number();
  const Payload expected_meta = Payload::object({{"id", "user-sha256:1"},
                                                 {"kind", "nam-model"},
                                                 {"name", "Crunch"},
                                                 {"source", "tone3000"},
                                                 {"gear", "amp"},
                                                 {"size", 2},
                                                 {"cachedAt", cached_at}});
  EXPECT_EQ(*loaded, Payload::object({{"meta", expected_meta}, {"data", bytes("\x01\x02")}}));

  auto listed = call(a, "list", args({"nam-model"}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, Payload::array({expected_meta}));

  ASSERT_TRUE(call(a, "touch", args({"nam-model", "user-sha256:1"})).has_value());
  auto touched = call(a, "list", args({"nam-model"}));
  ASSERT_TRUE(touched.has_value());
  const Payload& entry = touched->as_array()->at(0);
  ASSERT_NE(entry.get("lastUsedAt"), nullptr);
  // The key is absent until the first touch, as the earlier listing shows, and is then added after
  // the existing ones.
  EXPECT_EQ(entry.as_object()->back().key, "lastUsedAt");

  auto ingested =
      call(a, "ingest", args({Payload::object({{"kind", "drum-sample"}, {"name", "kick"}}), bytes("abc")}));
  ASSERT_TRUE(ingested.has_value());
  // The id comes from the content, not from the name kick: a prefix for the kind followed by the
  // SHA-256 digest of the three bytes abc.
  EXPECT_EQ(
      *ingested,
      Payload::object({{"id", "drum-sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                       {"deduped", false}}));
}

TEST_F(AssetsServantTest, ChangesReachEveryOtherRegisteredConnectionOnce) {
  auto queue_a = std::make_shared<Outbound>(16);
  auto queue_b = std::make_shared<Outbound>(16);
  auto queue_c = std::make_shared<Outbound>(16);
  auto a = AssetsConnection::open(library, queue_a);
  auto b = AssetsConnection::open(library, queue_b);
  auto c = AssetsConnection::open(library, queue_c);
  auto quiet = AssetsConnection::open(library, nullptr);
  EXPECT_TRUE(a.registered());
  EXPECT_FALSE(quiet.registered());
  EXPECT_EQ(a.connection_id(), 1u);
  // Ids are handed out to unregistered connections too, so the fourth one opened gets 4 while the
  // registered count stays at 3.
  EXPECT_EQ(quiet.connection_id(), 4u);
  EXPECT_EQ(library->registered_count(), 3u);

  const Payload changed_cab = asset_library::assets_changed_event(AssetKind::CabIr);
  const Payload changed_sf = asset_library::assets_changed_event(AssetKind::Soundfont);
  EXPECT_EQ(changed_cab, Payload::object({{"type", "assets-changed"}, {"kind", "cab-ir"}}));

  // C's queue goes away: its pair leaves the registry at the next broadcast.
  queue_c.reset();
  auto saved =
      call(a, "save", args({Payload::object({{"kind", "cab-ir"}, {"id", "ir"}, {"name", "n"}}), bytes("x")}));
  ASSERT_TRUE(saved.has_value());
  // The requester finds its own change here, not in its queue. The registered count falls from 3
  // to 2 because this broadcast met the expired queue.
  EXPECT_EQ(events, std::vector<Payload>{changed_cab});
  EXPECT_EQ(library->registered_count(), 2u);

  // No change, no event: absent entries, a deduplicated ingest.
  const Payload sf = Payload::object({{"kind", "soundfont"}, {"name", "bank"}});
  for (const auto& [method, arguments] :
       std::vector<std::pair<std::string_view, Payload>>{{"touch", args({"cab-ir", "absent"})},
                                                         {"remove", args({"cab-ir", "absent"})},
                                                         {"list", args({"cab-ir"})},
                                                         {"load", args({"cab-ir", "ir"})}}) {
    ASSERT_TRUE(call(b, method, arguments).has_value()) << method;
    EXPECT_TRUE(events.empty()) << method;
  }
  ASSERT_TRUE(call(b, "ingest", args({sf, bytes("sf")})).has_value());
  EXPECT_EQ(events, std::vector<Payload>{changed_sf});
  // The same bytes were ingested just before through b, so this call stores nothing new and
  // announces nothing, although it comes from another connection.
  auto again = call(quiet, "ingest", args({sf, bytes("sf")}));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->get("deduped"), Payload(true));
  EXPECT_TRUE(events.empty());
  // A connection without a queue still announces to the registered ones.
  ASSERT_TRUE(call(quiet, "remove", args({"cab-ir", "ir"})).has_value());
  EXPECT_EQ(events, std::vector<Payload>{changed_cab});

  // Neither queue holds its owner's own change. A receives the ingest by b and the removal by
  // quiet; B receives the save by a and the same removal.
  EXPECT_EQ(drain(*queue_a), (std::vector<Payload>{changed_sf, changed_cab}));
  EXPECT_EQ(drain(*queue_b), (std::vector<Payload>{changed_cab, changed_cab}));

  {
    // Moving hands the registration over: the count stays at 2 while the new object lives and
    // falls to 1 when it leaves the scope. The moved-from b must not unregister a second time.
    auto moved = std::move(b);
    EXPECT_FALSE(b.registered());
    EXPECT_EQ(library->registered_count(), 2u);
  }
  EXPECT_EQ(library->registered_count(), 1u);
}

TEST_F(AssetsServantTest, LibraryFailuresNameTheMethodAndTheOsError) {
  auto a = AssetsConnection::open(library, nullptr);
  // Deletes the directory behind the open library, so the next access fails in the operating
  // system and not in argument checking. The save further down fails as well, so the directory is
  // not created again on demand.
  fs::remove_all(library->kind_dir(AssetKind::DrumSample));
  auto listed = call(a, "list", args({"drum-sample"}));
  ASSERT_FALSE(listed.has_value());
  // The text joins the method name, the system's message and the error number, which is 2 for
  // ENOENT.
  EXPECT_EQ(listed.error().text(), "assets.list failed: No such file or directory (os error 2)");
  auto saved = call(
      a, "save", args({Payload::object({{"kind", "drum-sample"}, {"id", "k"}, {"name", "n"}}), bytes("x")}));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "assets.save failed: No such file or directory (os error 2)");
  EXPECT_TRUE(events.empty());
  // Other kinds stay usable.
  EXPECT_TRUE(call(a, "list", args({"cab-ir"})).has_value());
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
