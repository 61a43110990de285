// The schema's limits as the terminal's decoder and encoder hold them, on
// envelopes a peer without those limits (protoc) writes.
#include <string>

#include "peers.h"

namespace {

using namespace mgmt_test;

std::string repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// A list one element over its maximum fails the encode as a whole, and
// nothing of it is sent; at the maximum it encodes.
TEST(Limits, OverfullListEncodesNothing) {
  static Envelope m;
  m = T(message_t_init_zero);
  m.which_payload = T(message_t_update_serial_response_tag);
  auto& r = m.payload.update_serial_response;
  r.errors_count = 7;
  std::string bytes;
  EXPECT_TRUE(nanopbTryEncode(m, bytes));
  r.errors_count = 8;
  EXPECT_FALSE(nanopbTryEncode(m, bytes));

  m.which_payload = T(message_t_update_io_value_response_tag);
  m.payload.update_io_value_response.errors_count = 5;
  EXPECT_FALSE(nanopbTryEncode(m, bytes));
}

struct DecodeCase {
  const char* name;
  std::string text;
  bool decodes;
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, TerminalTakesOnlyWhatFits) {
  Peer peer;
  const std::string bytes = peer.protocEncode(GetParam().text);
  ASSERT_FALSE(bytes.empty());
  static Envelope m;
  m = T(message_t_init_zero);
  EXPECT_EQ(nanopbDecode(bytes, m), GetParam().decodes);
}

INSTANTIATE_TEST_SUITE_P(
    Envelopes, Decode,
    ::testing::Values(
        DecodeCase{"key_at_its_size",
                   "update_apnt_key_request { key { key: \"" + repeat("k", 28) + "\" } }", true},
        DecodeCase{"key_one_over",
                   "update_apnt_key_request { key { key: \"" + repeat("k", 29) + "\" } }", false},
        DecodeCase{"serial_number_one_over",
                   "status_response { system_info { serial_number: \"" + repeat("s", 65) + "\" } }",
                   false},
        DecodeCase{"channels_at_maximum", "io_value_request { " + repeat("channels: 1 ", 40) + "}",
                   true},
        DecodeCase{"channels_one_over", "io_value_request { " + repeat("channels: 1 ", 41) + "}",
                   false},
        DecodeCase{
            "io_channels_one_over",
            "update_io_request { io { " + repeat("io_chans { channel_index: 1 } ", 41) + "} }",
            false},
        // Streamed fields the terminal does not read are skipped.
        DecodeCase{"streamed_field_skipped",
                   "clear_queued_messages_response { field_1: true field_2: 5 field_2: 6 }", true},
        DecodeCase{
            "grain_deltas_skipped",
            "grain_response { location { deltas { field_2: 1 } comms_ok { field_1: true } } }",
            true}),
    [](const auto& info) { return std::string(info.param.name); });

// A field whose tag the schema does not know is skipped, inside a payload
// and in the envelope itself.
TEST(Limits, UnknownTagsAreSkipped) {
  // id 7, reboot_request {field 9: varint 1}, envelope field 200: varint 3.
  const std::string bytes("\x08\x07\x12\x02\x48\x01\xc0\x0c\x03", 9);
  static Envelope m;
  m = T(message_t_init_zero);
  ASSERT_TRUE(nanopbDecode(bytes, m));
  EXPECT_EQ(m.id, 7u);
  EXPECT_EQ(m.which_payload, T(message_t_reboot_request_tag));
}

}  // namespace
