// The management client as an operator runs it: frames it writes are read
// by independent programs (binascii's CRC-CCITT, protoc, python3-protobuf),
// and frames it cannot trust are refused with one line.
#include <algorithm>
#include <string>

#include "peers.h"

namespace {

using namespace mgmt_test;

const std::string kMgmt = MGMT_BIN;

RunResult mgmt(const TempDir& tmp, const std::string& args) {
  return run(tmp, kMgmt + " " + args);
}

TEST(MgmtTool, EncodeWritesEnvelopeAndCrcThatPeersRead) {
  TempDir tmp;
  RunResult r = mgmt(tmp, "encode 'id: 7 config_request {}'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(hex(r.out.substr(0, r.out.size() - 2)), "08 07 e2 03 00 ");
  spit(tmp / "frame.bin", r.out);

  // binascii.crc_hqx with 0 is CRC-16/XMODEM; the frame carries it high byte first.
  RunResult crc =
      run(tmp, "(" PYTHON3 " -c \"import binascii; d = open('" + (tmp / "frame.bin") +
                   "', 'rb').read(); print(binascii.crc_hqx(d[:-2], 0) == (d[-2] << 8 | "
                   "d[-1]))\")");
  EXPECT_EQ(crc.out, "True\n") << crc.err;

  Peer peer;
  EXPECT_EQ(peer.protocDecode(r.out.substr(0, r.out.size() - 2)), "id: 7\nconfig_request {\n}\n");
}

TEST(MgmtTool, DecodePrintsTheTextAPeerWrote) {
  TempDir tmp;
  Peer peer;
  const std::string text =
      "id: 11\nupdate_ble_response {\n  errors: UPDATE_BLE_ERROR_TIMEOUT_TOO_SHORT\n}\n";
  const std::string env = peer.protocEncode(text);
  // CRC-16/XMODEM of the envelope, by the same check's definition.
  std::uint16_t crc = 0;
  for (unsigned char b : env) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
  }
  spit(tmp / "frame.bin", env + char(crc >> 8) + char(crc & 0xFF));
  RunResult r = mgmt(tmp, "decode '" + (tmp / "frame.bin") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, text);
  EXPECT_TRUE(r.err.empty());

  // Round trip through both commands, by stdin.
  spit(tmp / "frame.txt", r.out);
  RunResult back = run(tmp, "(" + kMgmt + " encode - < '" + (tmp / "frame.txt") + "')");
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(hex(back.out), hex(slurp(tmp / "frame.bin")));
}

TEST(MgmtTool, ResponsesOfThePeerDecodeToTheSameFields) {
  if (!havePython()) GTEST_SKIP() << "python3-protobuf is not installed (scripts/setup.sh)";
  TempDir tmp;
  const std::string text =
      "id: 99 status_response { success: true system_info { serial_number: \"X.Y.Z\" "
      "pcb_temperature: 4294967286 application { kind: FIRMWARE_KIND_APPLICATION version: "
      "\"01.00.00\" } } }";
  RunResult r = mgmt(tmp, "encode '" + text + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  Peer peer;
  EXPECT_EQ(peer.pythonFields(r.out.substr(0, r.out.size() - 2), text), "same\n");
}

struct Refusal {
  const char* name;
  std::string frame;    // written to a file and decoded, unless empty
  std::string encode;   // text to encode, when frame is empty
  const char* message;  // the start of the one line after "mgmt: "
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithOneLine) {
  TempDir tmp;
  const Refusal& c = GetParam();
  RunResult r;
  if (!c.frame.empty() || c.encode.empty()) {
    spit(tmp / "frame.bin", c.frame);
    r = mgmt(tmp, "decode '" + (tmp / "frame.bin") + "'");
  } else {
    r = mgmt(tmp, "encode '" + c.encode + "'");
  }
  EXPECT_ONE_LINE_ERROR(r, std::string("mgmt: ") + c.message);
  EXPECT_TRUE(r.out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Refused,
    ::testing::Values(
        // id 7, config_request {}, CRC 0xC802 with its low byte changed.
        Refusal{"wrong_crc", std::string("\x08\x07\xe2\x03\x00\xc8\x03", 7), "", "CRC mismatch"},
        Refusal{"two_bytes", std::string("\x00\x00", 2), "", "frame of 2 bytes"},
        Refusal{"empty", "", "", "frame of 0 bytes"},
        // A length-delimited field running past the end, with its right CRC.
        Refusal{"undecodable", std::string("\x12\x05\x01\xc2\xd7", 5), "", "envelope of 3 bytes"},
        Refusal{"bad_text", "", "id: 7 no_such_request {}", "line 1 column"},
        Refusal{"key_too_long_for_terminal", "",
                "update_apnt_key_request { key { key: \"" + std::string(29, 'k') + "\" } }",
                "the terminal cannot decode"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MgmtTool, MissingFileAndUsage) {
  TempDir tmp;
  RunResult missing = mgmt(tmp, "decode '" + (tmp / "none.bin") + "'");
  EXPECT_ONE_LINE_ERROR(missing, "mgmt: cannot read");
  EXPECT_EQ(mgmt(tmp, "frobnicate x").code, 2);
  RunResult help = mgmt(tmp, "--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("mgmt encode TEXT"), std::string::npos);
}

}  // namespace
