/*
 * Pins the payloads that carry host errors and notices to the other side of the link. One
 * HostError takes two forms: error_reply turns it into an Err frame with the variant's structured
 * details, while engine_error_event keeps just its text for a post, which has no request to
 * answer. Notices follow a similar pattern, with a reason object that gains a details entry when
 * there are details to report.
 */
#include "request_error.hpp"

#include <gtest/gtest.h>

#include "host_notice.hpp"

namespace tarvik_engine_host::request_error {
namespace {
namespace TARVIK_UNITY_ID {

using payload::Payload;
using transport_clock::HostError;

TEST(RequestError, ErrPayloadPerVariant) {
  struct Case {
    HostError error;
    Payload payload;
  };
  // A plain message yields an object with the message alone, while refusals add a kind, a code and
  // details. A source refusal without a file name still has the fileName key, holding Undefined.
  // In the asset case the inner kind is the asset's own, "cab-ir", separate from the outer
  // "request-refusal".
  const Case cases[] = {
      {HostError::message("boom"), Payload::object({{"message", "boom"}})},
      {HostError(HostError::SourceRegistrationRefused{"s1", "too big", std::nullopt, "source-too-large"}),
       Payload::object({{"kind", "request-refusal"},
                        {"code", "source-registration-refused"},
                        {"details", Payload::object({{"sourceId", "s1"},
                                                     {"reason", "source-too-large"},
                                                     {"fileName", payload::Undefined{}}})},
                        {"message", "too big"}})},
      {HostError(HostError::SourceRegistrationRefused{"s2", "m", "a.wav", "r"}),
       Payload::object({{"kind", "request-refusal"},
                        {"code", "source-registration-refused"},
                        {"details", Payload::object({{"sourceId", "s2"}, {"reason", "r"}, {"fileName", "a.wav"}})},
                        {"message", "m"}})},
      {HostError(HostError::AssetResidencyRefused{"a1", "gone", "cab-ir", "asset-unavailable"}),
       Payload::object({{"kind", "request-refusal"},
                        {"code", "asset-residency-refused"},
                        {"details", Payload::object({{"kind", "cab-ir"}, {"assetId", "a1"}, {"reason", "asset-unavailable"}})},
                        {"message", "gone"}})},
  };
  for (const Case& c : cases) {
    // The reply must repeat the request's stream and id, here Control and 42, because the caller
    // matches it by them; it names no channel.
    const wire::WireFrame frame = error_reply(wire::WireStream::Control, 42, c.error);
    EXPECT_EQ(frame.id, 42u);
    EXPECT_EQ(frame.stream, wire::WireStream::Control);
    EXPECT_FALSE(frame.channel.has_value());
    EXPECT_EQ(frame.frame_type, wire::WireFrameType::Err);
    EXPECT_EQ(frame.payload, c.payload);
    // On a post the same error keeps only its message.
    EXPECT_EQ(engine_error_event(c.error),
              Payload::object({{"type", "engine-error"}, {"message", c.error.text()}, {"fatal", false}}));
  }
}

TEST(HostNotice, ReasonCarriesDetailsOnlyWhenPresent) {
  host_notice::HostNotice bare{"cab-ir-not-resident", {}, "msg", "engine-host: line"};
  // The empty details list must leave the key out altogether, not produce an empty object.
  EXPECT_EQ(host_notice::reason_payload(bare), Payload::object({{"code", "cab-ir-not-resident"}, {"message", "msg"}}));
  // The helpers nest, each adding one entry to the notice it is given: the inner call adds the
  // number, the outer one the string, and both end up in the same details object.
  auto detailed = host_notice::HostNotice::detail_str(host_notice::HostNotice::detail_num(bare, "rate", 48000), "id", "x");
  EXPECT_EQ(host_notice::notice_event(detailed),
            Payload::object({{"type", "engine-notice"},
                             {"reason", Payload::object({{"code", "cab-ir-not-resident"},
                                                         {"message", "msg"},
                                                         {"details", Payload::object({{"rate", 48000}, {"id", "x"}})}})}}));
  // The text is the notice's separate log line, not the "msg" that goes into the payload.
  EXPECT_EQ(detailed.text(), "engine-host: line");
}

}  // namespace TARVIK_UNITY_ID
}  // namespace
}  // namespace tarvik_engine_host::request_error
