// Between the modem link's own files: what the message pumps use of the JSPR
// link and the modem task, and what those call of the pumps. Nothing outside
// firmware/modem includes this.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Tavik-Iridium-9770.h"
#include "cmsis_os2.h"

namespace irid_link {

// ---- the link, for the pumps ----

// The one request at a time: held from formatting a request until its
// response has been read. Its releases are counted, so that the dispatcher,
// having handed over a response, waits for the requester reading it to let
// go, not for the lock to be free: the same or another requester may take
// it again at once, for a request whose answer the dispatcher has yet to
// hand over.
class RequestLock {
 public:
  RequestLock();
  ~RequestLock();
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;

 private:
  bool held_;
};
// The transmit buffer (kJsprTxSize bytes); only under a RequestLock.
char* txBuffer();
// Under a RequestLock: drops answers nobody waits for any more, waits for the
// previous request to leave, and sends `length` bytes of the transmit buffer.
// False when the link is not up.
bool transmit(std::size_t length);
// Under a RequestLock: the next response the dispatcher hands over within
// `waitMs`; false on time-out. The caller frees the text (iridFreeJspr).
bool nextResponse(jsprResp* out, std::uint32_t waitMs);
// A JSON object out of a line's text; null when it does not parse to one.
// The caller releases it.
json_object* parse(std::string_view json);

// An integer member; false when absent or not an integer in the 32-bit range.
bool getInt32(json_object* obj, const char* key, std::int32_t* out);
// A string member, or null.
const char* getText(json_object* obj, const char* key);

// Counts one message of `topic` in the statistics field (nothing for a topic
// without statistics).
void countMsg(std::uint32_t topic, std::uint32_t IridMsgStats::*field);

// ---- the pumps, for the link ----

// Creates the pumps' semaphore and queue and starts their two tasks; called
// once by the modem task before the modem is powered.
void pumpsStart();

// Dispatcher steps, each given the parsed object of its 299 line; true when
// the object was kept (handed to another task), else the caller releases it.
bool onMoSegmentRequest(json_object* obj);
bool onMoStatus(json_object* obj);
bool onMtAnnounce(json_object* obj);
bool onMtSegment(json_object* obj);
bool onMtStatus(json_object* obj);

// The modem was powered down: it forgot the message it held, which stays
// queued for another try (modem task).
void modemDown();
// The modem booted: the messages it was delivering are gone (dispatcher).
void modemBooted();

}  // namespace irid_link
