// The modem's message flows: originate (the MCU announces a message, the
// modem asks for it in segments and reports the outcome) and terminate
// (the modem pushes the service's messages in segments).
#include <algorithm>
#include <cctype>

#include "modem_json.h"
#include "modem_model.h"

namespace modem {
namespace {

using json::intMember;
using json::Json;
using json::stringMember;
using json::text;
using world::World;

// Folds case for the comparison only. finishMo uses it to find the acknowledgement inside a status
// text, so a forced status such as "MO_ACK_RECEIVED late" still counts as one.
bool containsNoCase(std::string_view haystack, std::string_view needle) {
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                              [](char a, char b) {
                                // The cast matters where char is signed, as std::tolower is
                                // undefined for negative values other than EOF.
                                return std::tolower(static_cast<unsigned char>(a)) ==
                                       std::tolower(static_cast<unsigned char>(b));
                              });
  return it != haystack.end();
}

// {"topic_id":..,"message_id":..,"segment_length":..,"segment_start":..}
// with the members given; `tail` goes before the closing brace.
std::string segmentJson(std::optional<long long> topic, std::optional<long long> id,
                        std::optional<long long> length, std::optional<long long> start,
                        const std::string& tail = {}) {
  std::string out = "{";
  auto add = [&out](const char* key, std::optional<long long> v) {
    if (!v) return;
    // A size above 1 means a member already follows the brace. `tail` gets no such comma, so the
    // caller has to start it with one, as pumpMt does for "data".
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(key) + "\":" + std::to_string(*v);
  };
  add("topic_id", topic);
  add("message_id", id);
  add("segment_length", length);
  add("segment_start", start);
  return out + tail + "}";
}

}  // namespace

// ---- originate ----

Modem::Answer Modem::putMessageOriginate(World& w, json_object* body) {
  // Read before any check, so that each refusal can echo the members that came. One that is
  // missing or no integer is left out of the answer.
  const auto topic = intMember(body, "topic_id");
  const auto length = intMember(body, "message_length");
  const auto reference = intMember(body, "request_reference");
  auto reply = [&](int code, std::optional<int> id, const char* response) {
    Json o(json_object_new_object());
    if (topic) json_object_object_add(o.obj, "topic_id", json_object_new_int64(*topic));
    if (id) json_object_object_add(o.obj, "message_id", json_object_new_int(*id));
    if (reference)
      json_object_object_add(o.obj, "request_reference", json_object_new_int64(*reference));
    json_object_object_add(o.obj, "message_response", json_object_new_string(response));
    return Answer{code, text(o.obj)};
  };
  // The first check that fails names the response. A refusal uses up neither a message id nor the
  // pending fault, as both are taken only below.
  if (opState_ == "inactive") return reply(400, std::nullopt, "modem_inactive");
  const auto& topics = settings.topics;
  if (!topic ||
      std::none_of(topics.begin(), topics.end(), [&](const Topic& t) { return t.id == *topic; })) {
    return reply(400, std::nullopt, "invalid_topic");
  }
  // The length counts the two CRC bytes that finishMo checks and strips, so 3 stands for a single
  // byte of payload.
  if (!length || *length < 3 || *length > static_cast<long long>(kMaxMessageLength))
    return reply(400, std::nullopt, "invalid_message_length");
  if (moQueue_.size() >= kMaxQueuedMo) return reply(400, std::nullopt, "queue_full");

  MoJob job;
  job.topic = static_cast<int>(*topic);
  job.id = nextMoId_;
  // Ids run from 0 to 255 and then start again: (255 + 1) & 0xFF is 0.
  nextMoId_ = (nextMoId_ + 1) & 0xFF;
  job.length = static_cast<std::size_t>(*length);
  job.reference = reference;
  // The fault moves into this one message, and the next message accepted starts without it.
  job.fault = pendingFault_;
  pendingFault_.reset();
  moQueue_.push_back(std::move(job));
  // Only a message that finds the modem idle starts the asking. Behind another message, or while a
  // final status is still due, finishMo's callback starts it. Without the moReporting_ test the
  // same message would be asked for twice.
  if (moQueue_.size() == 1 && !moReporting_) {
    // The first request follows the answer.
    const std::uint64_t epoch = epoch_;
    // The epoch changes with each boot, shutdown and power-off, so a callback left over from
    // before finds a different number and does nothing.
    w.at(answerAt_ + 1, [this, &w, epoch] {
      if (epoch == epoch_) requestSegment(w);
    });
  }
  return reply(200, moQueue_.back().id, "message_accepted");
}

// Asks for the next piece of the front message and arms its deadline. It runs for a new message,
// after each segment taken and after the report on the message before.
void Modem::requestSegment(World& w) {
  if (moQueue_.empty() || power_ != Power::Up) return;
  MoJob& job = moQueue_.front();
  ++job.requests;
  // `requests` was just raised, so it counts from 1: a fault with second == 2 strikes at the
  // second request.
  if (job.fault && job.fault->second == job.requests) {
    const MoFault fault = job.fault->first;
    job.fault.reset();
    if (fault == MoFault::Reboot) {
      w.deviceNote("modem: reboots mid-message (fault)");
      // The reboot clears moQueue_, which leaves `job` dangling, so nothing may touch it after
      // this call.
      reboot(w);
      return;
    }
    // Makes the request run one byte past the end. With length 100 and 60 bytes held it asks for
    // 41 from 60, and whatever data comes back ends the message with "segment_error".
    job.reqOutside = true;
  }
  job.reqStart = job.data.size();
  // With a length of 700 and segmentSize_ at 256, the requests are 256 at 0, 256 at 256 and 188 at
  // 512.
  job.reqLength = job.reqOutside ? job.length - job.reqStart + 1
                                 : std::min(segmentSize_, job.length - job.reqStart);
  job.awaiting = true;
  // Numbers the request, so that the deadline of one already answered can't end the message while
  // a later one waits.
  job.token = ++moToken_;
  sendLine(w, "299 messageOriginateSegment " + segmentJson(job.topic, job.id,
                                                           static_cast<long long>(job.reqLength),
                                                           static_cast<long long>(job.reqStart)));
  // Due from the request's last character on.
  const std::uint64_t epoch = epoch_;
  const std::uint64_t token = job.token;
  w.at(txFree_ + segmentDeadline_, [this, &w, epoch, token] {
    if (epoch != epoch_ || moQueue_.empty()) return;
    const MoJob& j = moQueue_.front();
    if (!j.awaiting || j.token != token) return;
    w.deviceNote("modem: no answer to the segment request in time");
    finishMo(w, w.now(), "segment_timeout");
  });
}

Modem::Answer Modem::putMessageOriginateSegment(World& w, json_object* body) {
  // A missing member stays nullopt, which equals none of the values asked for, so it is refused
  // like a wrong one.
  const auto topic = intMember(body, "topic_id");
  const auto id = intMember(body, "message_id");
  const auto length = intMember(body, "segment_length");
  const auto start = intMember(body, "segment_start");
  const auto data = stringMember(body, "data");
  const std::string echo = segmentJson(topic, id, length, start);
  if (moQueue_.empty()) return {400, echo};
  MoJob& job = moQueue_.front();
  // Not what is asked for now (a late answer, a repeated one): not taken,
  // and the request still waits for its own.
  if (!job.awaiting || topic != job.topic || id != job.id ||
      start != static_cast<long long>(job.reqStart) ||
      length != static_cast<long long>(job.reqLength)) {
    return {400, echo};
  }
  // Cleared before the data is looked at: bad data gets no second try, and the deadline callback
  // now finds nothing to time out.
  job.awaiting = false;
  const auto bytes = data ? base64Decode(*data) : std::nullopt;
  if (job.reqOutside || !bytes || bytes->size() != job.reqLength) {
    // finishMo takes the message off the queue, so `job` is not to be used after it.
    finishMo(w, answerAt_ + kMoStatusAfter, "segment_error");
    return {400, echo};
  }
  // Appending is enough to keep the order, since reqStart was data.size() and the answer had to
  // match it.
  job.data += *bytes;
  if (job.data.size() >= job.length) {
    // The empty status says that all bytes came and leaves the verdict to the CRC.
    finishMo(w, answerAt_ + kMoStatusAfter, "");
  } else {
    const std::uint64_t epoch = epoch_;
    w.at(answerAt_ + 1, [this, &w, epoch] {
      if (epoch == epoch_) requestSegment(w);
    });
  }
  return {200, echo};
}

// Takes the front message off the queue at once but reports its outcome at `at`. A non-empty
// `status` is a failure already known; an empty one is filled in from the CRC.
void Modem::finishMo(World& w, Time at, std::string status) {
  MoJob job = std::move(moQueue_.front());
  moQueue_.pop_front();
  const bool whole = status.empty();
  // Run over the payload together with its two trailing CRC bytes, the CRC comes out as 0 when
  // they agree.
  const bool intact = whole && crc16(job.data) == 0;
  if (whole) status = intact ? "mo_ack_received" : "user_supplied_crc_error";
  // A forced status replaces the real outcome, one for each message that ends.
  if (!forcedStatus_.empty()) {
    status = std::move(forcedStatus_.front());
    forcedStatus_.pop_front();
  }
  // Both are needed: a forced acknowledgement can't deliver a broken message, and a forced failure
  // holds back an intact one.
  const bool delivered = intact && containsNoCase(status, "mo_ack_received");
  // Set until the status goes out, so that a message accepted meanwhile waits its turn.
  moReporting_ = true;
  const std::uint64_t epoch = epoch_;
  w.at(at, [this, &w, epoch, job = std::move(job), status, delivered] {
    // Returning with moReporting_ still set does no harm after a reboot or power-off, as
    // forgetMessages has reset it.
    if (epoch != epoch_ || power_ != Power::Up) return;
    moReporting_ = false;
    Json o(json_object_new_object());
    json_object_object_add(o.obj, "topic_id", json_object_new_int(job.topic));
    json_object_object_add(o.obj, "message_id", json_object_new_int(job.id));
    json_object_object_add(o.obj, "final_mo_status", json_object_new_string(status.c_str()));
    sendLine(w, "299 messageOriginateStatus " + text(o.obj));
    if (delivered && opState_ == "loopback") {
      // Loopback returns the bytes with their CRC, while the service below gets them without it.
      // The state is read now, at the report, not when the last segment came.
      loopbackMt_.push_back(MtMessage{job.topic, job.data, {}});
      pumpMt(w);
    } else if (delivered) {
      // An intact message holds at least 3 bytes, so the subtraction can't wrap.
      service_.deliverMo(job.topic,
                         MoMessage{w.now(), job.id, job.data.substr(0, job.data.size() - 2)});
    }
    if (!moQueue_.empty()) {
      w.at(w.now() + 1, [this, &w, epoch] {
        if (epoch == epoch_) requestSegment(w);
      });
    }
  });
}

// Used at boot and at power-off. A service message cut off here was not yet given up with
// mtSent(), which sendMtLine calls only after the last line. The id counters run on.
void Modem::forgetMessages() {
  moQueue_.clear();
  moReporting_ = false;
  mt_.reset();
  loopbackMt_.clear();
}

// ---- terminate ----

void Modem::sendMt(World& w, int topic, std::string_view payload, const MtOptions& options) {
  // The service holds the message. If the modem is not active, not ready or busy with another,
  // pumpMt does nothing now and a later call picks it up.
  service_.sendMt(topic, payload, options);
  pumpMt(w);
}

// Starts the next message if none is under way, building all its lines up front. sendMtLine then
// sends them one by one and calls back here when done.
void Modem::pumpMt(World& w) {
  if (power_ != Power::Up || mt_ || w.now() < mtReadyAt_) return;
  const MtMessage* m = nullptr;
  bool fromService = false;
  if (opState_ == "loopback" && !loopbackMt_.empty()) {
    m = &loopbackMt_.front();
  } else if (opState_ == "active" && service_.nextMt() != nullptr) {
    m = service_.nextMt();
    fromService = true;
  }
  if (m == nullptr) return;
  const int id = nextMtId_;
  nextMtId_ = (nextMtId_ + 1) & 0xFF;
  const std::string ids =
      "{\"topic_id\":" + std::to_string(m->topic) + ",\"message_id\":" + std::to_string(id);
  MtJob job;
  job.fromService = fromService;
  job.lines.push_back("299 messageTerminate " + ids +
                      ",\"message_length_max\":" + std::to_string(m->bytes.size()) + "}");
  // At least 1, or a segment size of 0 would keep the loop from advancing. 300 bytes at size 128
  // give pieces of 128, 128 and 44; an empty message gives none.
  const std::size_t size = std::max<std::size_t>(1, m->options.segment);
  std::vector<std::string> segments;
  for (std::size_t start = 0; start < m->bytes.size(); start += size) {
    const std::string_view piece = std::string_view(m->bytes).substr(start, size);
    segments.push_back("299 messageTerminateSegment " +
                       segmentJson(m->topic, id, static_cast<long long>(piece.size()),
                                   static_cast<long long>(start),
                                   ",\"data\":\"" + base64Encode(piece) + "\""));
  }
  if (m->options.outOfOrder) std::reverse(segments.begin(), segments.end());
  // Done after the reversal, so with both options it is the last piece that comes twice, ahead of
  // the others.
  if (m->options.dupSegment && !segments.empty()) segments.insert(segments.begin(), segments[0]);
  job.lines.insert(job.lines.end(), segments.begin(), segments.end());
  if (!m->options.noFinal)
    job.lines.push_back("299 messageTerminateStatus " + ids + ",\"final_mt_status\":\"complete\"}");
  // Not before this point, as `m` points into the entry being removed.
  if (!fromService) loopbackMt_.pop_front();
  mt_ = std::move(job);
  sendMtLine(w);
}

void Modem::sendMtLine(World& w) {
  if (!mt_ || power_ != Power::Up) return;
  // `lines` is never empty here, since pumpMt puts the messageTerminate line in first.
  sendLine(w, mt_->lines[mt_->next++]);
  const std::uint64_t epoch = epoch_;
  if (mt_->next < mt_->lines.size()) {
    w.at(txFree_ + kMtLineGap, [this, &w, epoch] {
      if (epoch == epoch_) sendMtLine(w);
    });
    return;
  }
  // Sent whole: the service lets go of it.
  if (mt_->fromService) service_.mtSent();
  // Must be cleared before the next pumpMt, which returns at once while a message is set.
  mt_.reset();
  w.at(txFree_ + kMtLineGap, [this, &w, epoch] {
    if (epoch == epoch_) pumpMt(w);
  });
}

}  // namespace modem
