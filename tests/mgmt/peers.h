// The peers of the management codec in tests: our nanopb code, protoc's
// --encode/--decode and python3-protobuf, each reading proto/Tallow.proto.
#pragma once

#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdio>
#include <string>

#include "Tallow.pb.h"
#include "tool_run.h"

// Pastes the schema's prefix, for types and constants alike: T(message_t) is the envelope and
// T(message_t_fields) its nanopb descriptor.
#define T(x) meridia_tallow_tallow_##x

namespace mgmt_test {

using Envelope = T(message_t);

inline const std::string kProtoc = std::string(TALLOW_PROTOC) + " -I '" TALLOW_PROTO_DIR "' ";
inline const std::string kType =
    "meridia.tallow.tallow.message_t '" TALLOW_PROTO_DIR "/Tallow.proto'";

// False when the envelope does not encode (a list beyond its maximum).
inline bool nanopbTryEncode(const Envelope& msg, std::string& bytes) {
  static pb_byte_t buf[4096];
  pb_ostream_t out = pb_ostream_from_buffer(buf, sizeof buf);
  const bool ok = pb_encode(&out, T(message_t_fields), &msg);
  // Copied out because the static buffer is overwritten by the next call. After a failed encode
  // this holds whatever was written before the failure, so callers must look at the result first.
  bytes.assign(reinterpret_cast<char*>(buf), out.bytes_written);
  return ok;
}

inline std::string nanopbEncode(const Envelope& msg) {
  std::string bytes;
  // Records a failure but does not stop the test, so the partial bytes are still returned.
  EXPECT_TRUE(nanopbTryEncode(msg, bytes));
  return bytes;
}

inline bool nanopbDecode(const std::string& bytes, Envelope& msg) {
  pb_istream_t in =
      pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
  return pb_decode(&in, T(message_t_fields), &msg);
}

inline bool havePython() {
  TempDir tmp;
  return run(tmp, "(" PYTHON3 " -c 'import google.protobuf')").code == 0;
}

// Runs the other codecs as shell commands over files in its own temporary directory. The file
// names are fixed, so a later call overwrites the input of an earlier one.
struct Peer {
  TempDir tmp;

  std::string protocEncode(const std::string& text) {
    spit(tmp / "in.txt", text);
    RunResult r = run(tmp, "(" + kProtoc + "--encode=" + kType + " < '" + (tmp / "in.txt") + "')");
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  std::string protocDecode(const std::string& bytes) {
    spit(tmp / "in.bin", bytes);
    RunResult r = run(tmp, "(" + kProtoc + "--decode=" + kType + " < '" + (tmp / "in.bin") + "')");
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  std::string python(const std::string& args, const std::string& input) {
    spit(tmp / "in.py", input);
    RunResult r = run(tmp, "(PYTHONPATH='" PYTHON_OUT "' " PYTHON3 " '" PEER_PY "' " + args +
                               " < '" + (tmp / "in.py") + "')");
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  }
  std::string pythonEncode(const std::string& text) { return python("encode", text); }
  // "same" when the bytes decode to the fields of the text.
  std::string pythonFields(const std::string& bytes, const std::string& text) {
    // The bytes go to in.bin while python() writes the text to in.py, so both inputs exist when
    // the script starts.
    spit(tmp / "in.bin", bytes);
    return python("fields '" + (tmp / "in.bin") + "'", text);
  }
};

inline std::string hex(const std::string& s) {
  std::string out;
  // Two digits, a blank and the terminator.
  char b[4];
  // Unsigned, so that 0xff prints as ff and is not sign-extended to ffffffff.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

}  // namespace mgmt_test
