/*
 * Runs nanopb over the envelope only to learn whether it fits the terminal's message; the decoded
 * fields are dropped.
 */
#include "terminal_decode.h"

#include <pb_decode.h>

#include "Tallow.pb.h"

namespace mgmt {

bool terminalDecodes(std::string_view envelope, std::string& error) {
  // Three kilobytes: off the stack.
  static meridia_tallow_tallow_message_t msg;
  // The message is shared between calls, so they must not overlap.
  msg = meridia_tallow_tallow_message_t_init_zero;
  pb_istream_t in =
      pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(envelope.data()), envelope.size());
  if (pb_decode(&in, meridia_tallow_tallow_message_t_fields, &msg)) return true;
  error = std::string("the terminal cannot decode this envelope: ") + PB_GET_ERROR(&in);
  return false;
}

}  // namespace mgmt
