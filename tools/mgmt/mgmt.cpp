// mgmt: crafts and reads the management frames a terminal exchanges with its
// service (an envelope in protobuf text format, framed with its CRC).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "mgmt_frame.h"
#include "terminal_decode.h"

namespace {

constexpr const char* kUsage =
    "usage: mgmt encode TEXT > FRAME    envelope in text format to a frame (TEXT - reads stdin)\n"
    "       mgmt decode FRAME           frame to text format (FRAME - reads stdin)\n"
    "       mgmt --help | --version\n"
    "TEXT is meridia.tallow.tallow.message_t, e.g. 'id: 7 config_request {}'.\n"
    "A frame is the encoded envelope followed by its CRC-16/XMODEM, high byte first.\n";

// Returns the exit status instead of exiting, so callers must write "return fail(...)" to stop.
int fail(const std::string& why) {
  std::fprintf(stderr, "mgmt: %s\n", why.c_str());
  return 1;
}

bool readAll(const std::string& path, std::string& out) {
  if (path == "-") {
    out.assign(std::istreambuf_iterator<char>(std::cin), {});
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Stream buffer iterators skip no whitespace, which a binary frame needs to arrive unchanged.
  out.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

int encode(const std::string& arg) {
  std::string text = arg;
  // Standard input is read only for "-"; otherwise the argument itself is the text, not a file
  // name.
  if (arg == "-" && !readAll("-", text)) return fail("cannot read stdin");
  meridia::tallow::tallow::message_t msg;
  std::string error;
  if (!mgmt::parseText(text, msg, error)) return fail(error);
  const std::string frame = mgmt::frameOf(msg);
  // The terminal's decoder gets the envelope without the two CRC bytes, which frameOf always
  // appends, so the subtraction cannot wrap. This runs before any output: an envelope the terminal
  // would refuse leaves stdout empty.
  if (!mgmt::terminalDecodes(std::string_view(frame).substr(0, frame.size() - 2), error))
    return fail(error);
  std::fwrite(frame.data(), 1, frame.size(), stdout);
  // fwrite may only fill the buffer, so a full disk can first show up at the flush.
  return std::fflush(stdout) == 0 ? 0 : fail("cannot write the frame");
}

// Checks the CRC and the schema through parseFrame, but unlike encode does not ask the terminal's
// decoder.
int decode(const std::string& path) {
  std::string frame;
  if (!readAll(path, frame)) return fail("cannot read " + path + ": " + std::strerror(errno));
  meridia::tallow::tallow::message_t msg;
  std::string error;
  if (!mgmt::parseFrame(frame, msg, error)) return fail(error);
  std::fputs(mgmt::textOf(msg).c_str(), stdout);
  return 0;
}

}  // namespace

// Argument counts must match exactly. Status 2 means a wrong command line, 1 a failed command.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("mgmt %s\n", ORBITA_VERSION);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "encode") == 0) return encode(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "decode") == 0) return decode(argv[2]);
  std::fputs(kUsage, stderr);
  return 2;
}
