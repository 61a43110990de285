// The message pumps in process: messages queued in the store go to the
// scripted modem in the segments it asks for, and the modem's MT messages
// are reassembled, checked and routed. Virtual time throughout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "fake_modem.h"
#include "link_fixture.h"
#include "modem/Tavik-Iridium-9770.h"
#include "msgstore/msgUtil.h"
#include "storage/alloc-QSPI-RAM.h"

namespace {

using modem_fakes::collab;
using modem_fakes::FakeModem;
using modem_fakes::kSecMs;
using modem_fakes::withTrailer;

// The scripted JSON in the tests spells this topic out as 244, so a change here has to be made in
// those strings too.
constexpr uint32_t kTopic = 244;
constexpr uint64_t kClock = 1750000000;  // a valid UTC reading

// Kept at namespace scope because the store calls back through a plain function, which can't
// capture the fixture. The tests expect the store id when the modem acknowledged the message, the
// negated id when it ended or failed otherwise, and 0 when an announcement got no usable answer.
std::vector<int32_t> outcomes;
void recordOutcome(int32_t outcome) {
  outcomes.push_back(outcome);
}

// Repeatable test bytes that differ by seed. 131 is odd, so i * 131 alone repeats after 256 bytes;
// adding i / 251 breaks that period, so a block placed 256 bytes off is noticed. With seed 1, byte
// 0 is 7 and byte 256 is 0 + 7 + 1 = 8.
std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

class Pumps : public modem_fakes::ModemLink {
 protected:
  // The three provisioned topics are the three routes the MT tests check: 244 goes to the host,
  // 247 to the management list and 69 is dropped and counted as failed.
  void SetUp() override {
    ModemLink::SetUp();
    outcomes.clear();
    modem_->answers["GET messageProvisioning"] =
        R"(200 messageProvisioning {"provisioning":[{"topic_id":244,"topic_name":"default"},)"
        R"({"topic_id":247,"topic_name":"management"},{"topic_id":69,"topic_name":"dropped"}]})";
  }

  // Queues `payload` with its trailer on `topic`; the store's id.
  uint32_t queueMo(const std::string& payload, uint32_t topic = kTopic, uint8_t priority = 0) {
    // The store is worked on from a task, and onTask fills this local by reference. A failed
    // ASSERT leaves just the lambda, so if the record can't be made the caller gets 0 back along
    // with the reported failure.
    uint32_t id = 0;
    onTask([&] {
      const std::string bytes = withTrailer(payload);
      MsgRecord* r = msgUtil_createMsg(static_cast<uint32_t>(bytes.size()), priority, 0);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(msgUtil_writeRamBlock(r->psramBlock, 0, bytes.data(),
                                      static_cast<uint32_t>(bytes.size())),
                static_cast<int32_t>(bytes.size()));
      // Topic, callback and payload are all in place before the record is added, since the pump
      // may take it as soon as it is in the queue. The id is copied out first for the same reason.
      r->topic = topic;
      r->callback = recordOutcome;
      id = r->id;
      ASSERT_EQ(msgUtil_addMoMsg(r), 1);
    });
    return id;
  }

  // Status of store id `id`: in the MO queue, else in the history; 0 if none.
  uint32_t statusOf(uint32_t id) {
    // Both places are looked at within one task run, queue first, because a message leaves the MO
    // queue for the history when it is settled.
    uint32_t status = 0;
    onTask([&] {
      if (MsgRecord* r = msgUtil_getMoMsg(id)) {
        status = r->status;
      } else if (MsgRecord* h = msgUtil_getSntMsg(id)) {
        status = h->status;
      }
    });
    return status;
  }

  // Whether store id `id` reaches `status` within `limitMs`. Each look runs
  // a task, so it looks once a second.
  bool statusWithin(uint32_t id, uint32_t status, uint64_t limitMs) {
    // The status is read before the limit is tested, so a limit of 0 still gets one look and a
    // limit of five seconds gets six, at 0 to 5. A limit that isn't a whole number of seconds is
    // rounded up to the next look.
    for (uint64_t t = 0;; t += kSecMs) {
      if (statusOf(id) == status) return true;
      if (t >= limitMs) return false;
      runMs(kSecMs);
    }
  }

  // An unknown topic gives all zeros, so an expected count of 0 doesn't by itself show that the
  // topic was found.
  static IridMsgStats stats(uint32_t topic) {
    IridMsgStats s{};
    const int32_t i = iridGetTopicNdx(topic);
    if (i >= 0) iridGetTopicStats(static_cast<uint32_t>(i), &s);
    return s;
  }

  // The payload of a queue's head, trailer included.
  static std::string headBytes(MsgRecord* head) {
    if (head == nullptr) return "";
    std::string out(head->length, '\0');
    // A short read returns a marker text, so the comparison in the test fails and shows why
    // instead of comparing half-filled bytes.
    if (msgUtil_readRamBlock(head->psramBlock, 0, out.data(), head->length) !=
        static_cast<int32_t>(head->length))
      return "<unreadable>";
    return out;
  }

  // Counts everything delivered since the list was last cleared, not since the call: a test
  // sending a second message waits for 2.
  bool deliveredCount(size_t n, uint64_t limitMs = 60 * kSecMs) {
    return runUntilTrue([&] { return modem_->delivered.size() >= n; }, limitMs);
  }

  // Gives successive messages in one test different bytes, so one can't pass for another. It is
  // incremented after use, so the payload just queued is pattern(n, id_seed_ - 1).
  unsigned id_seed_ = 1;

  // Builds an unsolicited 299 line. `members` goes in just before the closing brace and must bring
  // its own leading comma, as in 299 messageTerminateStatus
  // {"topic_id":244,"message_id":1,"final_mt_status":"complete"}.
  static std::string mtLine(const char* kind, int topic, int id, const std::string& members) {
    return std::string("299 ") + kind + " {\"topic_id\":" + std::to_string(topic) +
           ",\"message_id\":" + std::to_string(id) + members + "}";
  }
};

// ---- originate ----

TEST_F(Pumps, AnMoMessageGoesInSegmentsAndReachesTheServiceByteForByte) {
  connect();
  const std::string payload = pattern(5000);
  const uint32_t id = queueMo(payload);
  ASSERT_TRUE(deliveredCount(1));
  // The announced length counts the trailer.
  EXPECT_GE(modem_->find(
                R"(PUT messageOriginate {"topic_id":244, "message_length":5002, "request_reference":2})"),
            0);
  // The space after the name matters in these searches: without it "PUT messageOriginate" would
  // also match the segment lines.
  const int seg = modem_->find("PUT messageOriginateSegment ");
  ASSERT_GE(seg, 0);
  const std::string& first = modem_->received[static_cast<size_t>(seg)];
  const std::string header =
      R"(PUT messageOriginateSegment {"topic_id": 244, "message_id": 0, "segment_length": 1447, "segment_start":0, "data":")";
  EXPECT_EQ(first.substr(0, header.size()), header);
  EXPECT_EQ(first.substr(header.size()), modem_fakes::base64(payload.substr(0, 1447)) + "\"}");
  // 5002 bytes in segments of 1447 make three full ones, 4341 bytes, and a last one of 661.
  EXPECT_EQ(modem_->count("PUT messageOriginateSegment "), 4);
  EXPECT_EQ(modem_->delivered[0].bytes, withTrailer(payload));
  // The modem has the bytes before the pump has handled the final status, so the settled state is
  // waited for before the callback and the counters are checked.
  ASSERT_TRUE(statusWithin(id, kMsgStatusFinal, kSecMs));
  EXPECT_EQ(outcomes, std::vector<int32_t>{static_cast<int32_t>(id)});
  EXPECT_EQ(stats(kTopic).moFinished, 1u);
  EXPECT_EQ(msgUtil_getMoCount(), 0u);
}

TEST_F(Pumps, FinalStatusesSettleTheMessageAsTheModemSays) {
  struct Case {
    const char* status;
    uint32_t historyStatus;  // 0: still queued for another try
    bool acked;
    bool restarts;
  };
  // The acknowledgement is in capitals here and in lower case in later tests, and both have to
  // settle the message, so the match can't depend on case.
  const Case cases[] = {
      {"MO_ACK_RECEIVED", kMsgStatusFinal, true, false},
      {"user_supplied_crc_error", kMsgStatusFinal, false, false},
      {"segment_timeout", kMsgStatusSending, false, true},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    outcomes.clear();
    // The cases share one link and its counters keep running, so each case compares against
    // readings taken before its message is queued.
    const uint32_t restarts = iridGetModemRestarts();
    const uint32_t finished = stats(kTopic).moFinished;
    modem_->moStatus = {c.status};
    const uint32_t id = queueMo(pattern(300, id_seed_++));
    ASSERT_TRUE(runUntilTrue([&] { return outcomes.size() == 1; }, 30 * kSecMs));
    // The sign tells whether the modem acknowledged the message, not whether it is finished: a
    // trailer refusal ends in the final status and still reports the negated id.
    EXPECT_EQ(outcomes[0], c.acked ? static_cast<int32_t>(id) : -static_cast<int32_t>(id));
    ASSERT_TRUE(statusWithin(id, c.historyStatus, 5 * kSecMs));
    EXPECT_EQ(msgUtil_getMoCount(), c.historyStatus == kMsgStatusFinal ? 0u : 1u);
    // Acknowledged or refused for its trailer, the message is finished.
    EXPECT_EQ(stats(kTopic).moFinished, finished + (c.restarts ? 0u : 1u));
    // A segment timeout costs a modem restart. The scripted status covers the first try, so the
    // same message can go through on the second.
    if (c.restarts) {
      ASSERT_TRUE(runUntilTrue([&] { return iridGetModemRestarts() == restarts + 1; }, 5 * kSecMs));
      // Tried again once the modem is back, and then delivered.
      ASSERT_TRUE(statusWithin(id, kMsgStatusFinal, 60 * kSecMs));
    }
  }
}

TEST_F(Pumps, ASegmentRequestOutsideTheMessageOrTheBuffersIsNotAnswered) {
  struct Case {
    const char* what;
    bool outside;
    size_t segmentSize;
  };
  const Case cases[] = {
      {"one byte past the end", true, 1447},
      // Its Base64 would not fit the transmit buffer.
      {"larger than the buffers", false, 1800},
  };
  // Base64 turns 3 bytes into 4 characters, so a 1447-byte segment takes 1932 characters and an
  // 1800-byte one 2400.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that the zero segment count and the first final status below belong
    // to this message alone.
    modem_->received.clear();
    modem_->finalStatuses.clear();
    modem_->nextRequestOutside = c.outside;
    modem_->segmentSize = c.segmentSize;
    if (!iridIsOnline()) connect();
    const uint32_t id = queueMo(pattern(4000, id_seed_++));
    ASSERT_TRUE(runUntilTrue([&] { return !modem_->finalStatuses.empty(); }, 30 * kSecMs));
    EXPECT_EQ(modem_->finalStatuses[0], "segment_timeout");
    // The pump sends nothing at all for such a request, not even a shortened segment; the modem's
    // own timeout then ends the try.
    EXPECT_EQ(modem_->count("PUT messageOriginateSegment "), 0) << "the request was answered";
    EXPECT_TRUE(modem_->delivered.empty());
    // The failed message stays queued and goes whole once the modem asks
    // for what it holds.
    modem_->segmentSize = 1447;
    ASSERT_TRUE(statusWithin(id, kMsgStatusFinal, 90 * kSecMs));
    ASSERT_EQ(modem_->delivered.size(), 1u);
    EXPECT_EQ(modem_->delivered[0].bytes, withTrailer(pattern(4000, id_seed_ - 1)));
    modem_->delivered.clear();
  }
}

// An answer belongs to an announcement by its request_reference. The stale one carries 99 where
// the announcement carries 2, so its message_id 7 must not be tied to the queued message, and the
// report for id 7 that follows must settle nothing.
TEST_F(Pumps, OnlyTheAnswerToThisAnnouncementNamesTheMessage) {
  connect();
  // The first announcement gets a stale answer (another request's reference)
  // and then a report for the id that answer named.
  modem_->originateAnswer =
      R"({"topic_id":244,"message_id":7,"request_reference":99,"message_response":"message_accepted"})";
  const uint32_t id = queueMo(pattern(100));
  ASSERT_TRUE(runUntilTrue([&] { return modem_->count("PUT messageOriginate ") == 1; }, 5 * kSecMs));
  // Lets the stale answer be handled before the report arrives; the other way round, the report
  // would name an id nobody had offered yet.
  runMs(200);
  modem_->sendLine(
      R"(299 messageOriginateStatus {"topic_id":244,"message_id":7,"final_mo_status":"mo_ack_received"})");
  runMs(500);
  EXPECT_NE(statusOf(id), kMsgStatusFinal) << "a stale report marked the message delivered";
  EXPECT_TRUE(outcomes.empty());
  // No answer of its own within the minute: the modem is restarted, so it
  // forgets whatever it took, and the message goes on the next try.
  ASSERT_TRUE(statusWithin(id, kMsgStatusFinal, 120 * kSecMs));
  // The unanswered announcement reports 0 and the later delivery reports the id.
  EXPECT_EQ(outcomes, (std::vector<int32_t>{0, static_cast<int32_t>(id)}));
  ASSERT_EQ(modem_->delivered.size(), 1u);
  EXPECT_GE(iridGetModemRestarts(), 1u);
}

TEST_F(Pumps, AStaleReportLeavesTheMessageInFlightAlone) {
  connect();
  // Small segments keep the second message in flight long enough: its 3002 bytes take 16 segments.
  // One of the three segments waited for below is the first message's, so the late report arrives
  // with most of the second still to go.
  modem_->segmentSize = 200;
  const uint32_t first = queueMo(pattern(100, 1));
  ASSERT_TRUE(deliveredCount(1));
  const uint32_t second = queueMo(pattern(3000, 2));
  ASSERT_TRUE(runUntilTrue([&] { return modem_->count("PUT messageOriginateSegment ") >= 3; },
                           10 * kSecMs));
  // A late repeat of the first message's report while the second is sent.
  modem_->sendLine(
      R"(299 messageOriginateStatus {"topic_id":244,"message_id":0,"final_mo_status":"mo_ack_received"})");
  ASSERT_TRUE(deliveredCount(2));
  // Longer than the ten seconds that must pass before a message is announced again, so a wrongly
  // repeated send would show up in the counts.
  runMs(15 * kSecMs);
  EXPECT_EQ(modem_->delivered.size(), 2u) << "sent twice";
  EXPECT_EQ(modem_->count("PUT messageOriginate "), 2);
  EXPECT_EQ(statusOf(first), kMsgStatusFinal);
  EXPECT_EQ(statusOf(second), kMsgStatusFinal);
}

TEST_F(Pumps, ExpiryIsJudgedByTheClockAndEarlyExpiriesAreRebased) {
  // With a life of 60, the first message's expiry is worked out from a clock of 0 and would look
  // long past once the clock reads kClock, unless it is rebased. The second is made at kClock -
  // 1000, so it expires at kClock - 940 and is really overdue.
  collab.ttl = 60;
  // The link is started by hand instead of with connect(), because both messages have to be queued
  // before the modem is online.
  iridiumInit(&huart4, nullptr, 1);
  runMs(3 * kSecMs);  // the store exists once the modem task has started
  // Made while the clock read 0: counted from the clock once it is set.
  const uint32_t beforeClock = queueMo(pattern(50, 1));
  // Made with the clock set, and past its expiry by the time it is reached.
  const uint32_t stale = [&] {
    collab.utc = kClock - 1000;
    const uint32_t id = queueMo(pattern(50, 2));
    collab.utc = kClock;
    return id;
  }();
  ASSERT_TRUE(runUntilTrue([] { return iridIsOnline() != 0; }, 20 * kSecMs));
  ASSERT_TRUE(statusWithin(beforeClock, kMsgStatusFinal, 30 * kSecMs));
  EXPECT_EQ(statusOf(stale), kMsgStatusExpired);
  EXPECT_EQ(outcomes,
            (std::vector<int32_t>{static_cast<int32_t>(beforeClock), -static_cast<int32_t>(stale)}));
  EXPECT_EQ(stats(kTopic).moExpired, 1u);
  // The expired message is dropped without being announced, so the single announcement is the
  // first message's.
  EXPECT_EQ(modem_->count("PUT messageOriginate "), 1);
}

TEST_F(Pumps, TheSameMessageIsAnnouncedAgainNoSoonerThanTenSeconds) {
  connect();
  modem_->moStatus = {"segment_error"};
  queueMo(pattern(500));
  ASSERT_TRUE(deliveredCount(1, 120 * kSecMs));
  std::vector<hal_sim::Time> at;
  // The modem's answers stand for the announcements they reply to. The first try ends in
  // segment_error and the second delivers, so there are two; the space after the name leaves out
  // the segment answers.
  for (const auto& [t, line] : modem_->sentLines) {
    if (line.rfind("200 messageOriginate ", 0) == 0) at.push_back(t);
  }
  ASSERT_EQ(at.size(), 2u);
  // The recorded times are in microseconds, so the ten seconds are scaled by the microseconds in a
  // tick.
  EXPECT_GE(at[1] - at[0], 10 * kSecMs * rtos_sim::kUsPerTick);
}

TEST_F(Pumps, DeletesSpareTheMessageInFlightAndThePumpSettlesIt) {
  struct Case {
    const char* status;  // the modem's final word on the message in flight
    uint32_t expected;
  };
  const Case cases[] = {{"mo_ack_received", kMsgStatusFinal}, {"segment_timeout", kMsgStatusDeleted}};
  connect();
  // At 300 bytes a segment the 6002-byte message takes 21, so it is still being sent when the
  // delete comes after three.
  modem_->segmentSize = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    modem_->moStatus = {c.status};
    const uint32_t sending = queueMo(pattern(6000, id_seed_++));
    const uint32_t waiting = queueMo(pattern(100, id_seed_++));
    // The count runs on over both cases, so the three segments are measured from here.
    const int segments = modem_->count("PUT messageOriginateSegment ");
    ASSERT_TRUE(runUntilTrue(
        [&] { return modem_->count("PUT messageOriginateSegment ") >= segments + 3; },
        10 * kSecMs));
    onTask([] { EXPECT_EQ(msgUtil_deleteMoLst(0), 1); });
    EXPECT_EQ(statusOf(waiting), kMsgStatusDeleted);
    EXPECT_EQ(msgUtil_getMoCount(), 1u) << "the message in flight stays until settled";
    ASSERT_TRUE(runUntilTrue([&] { return msgUtil_getMoCount() == 0; }, 30 * kSecMs));
    // The delete takes effect on the message in flight when the modem gives its last word: an
    // acknowledgement still makes it final, while a timeout, which would otherwise queue it for
    // another try, ends it as deleted.
    EXPECT_EQ(statusOf(sending), c.expected);
    runMs(15 * kSecMs);
    // One announcement per case, 1 after the first and 2 after the second. The waiting message is
    // not announced, and the 15 seconds before this exceed the ten-second gap between tries.
    EXPECT_EQ(modem_->count("PUT messageOriginate ") , static_cast<int>(&c - cases + 1))
        << "a deleted message was tried again";
  }
}

TEST_F(Pumps, AMessageInFlightForHalfAnHourIsTriedAgain) {
  connect();
  // Accepted, then the modem never asks for it.
  modem_->originateAnswer =
      R"({"topic_id":244,"message_id":9,"request_reference":2,"message_response":"message_accepted"})";
  const uint32_t id = queueMo(pattern(100));
  ASSERT_TRUE(runUntilTrue([&] { return modem_->count("PUT messageOriginate ") == 1; }, 5 * kSecMs));
  const uint64_t announced = nowMs();
  ASSERT_TRUE(runUntilTrue([&] { return modem_->count("PUT messageOriginate ") == 2; },
                           31 * 60 * kSecMs));
  EXPECT_GE(nowMs() - announced, 30 * 60 * kSecMs);
  ASSERT_TRUE(statusWithin(id, kMsgStatusFinal, 10 * kSecMs));
}

TEST_F(Pumps, InLoopbackMessagesStillGoToTheModem) {
  connect();
  iridSetLoopback(2);
  // The new state is waited for first, because right after the switch the link may still count as
  // online from the earlier connection.
  ASSERT_TRUE(runUntilTrue(
      [&] { return modem_->find(R"(PUT operationalState {"state": "loopback"})") >= 0; },
      5 * kSecMs));
  ASSERT_TRUE(runUntilTrue([] { return iridIsOnline() != 0; }, kSecMs));
  const std::string payload = pattern(2000);
  queueMo(payload);
  ASSERT_TRUE(deliveredCount(1));
  EXPECT_EQ(modem_->delivered[0].bytes, withTrailer(payload));
}

// A modem taken down while an announcement waits for its answer leaves the
// request lock free for the next power cycle's set-up; the message stays
// queued and goes once the modem is back.
TEST_F(Pumps, APowerDownDuringAnAnnouncementDoesNotHoldUpTheNextCycle) {
  connect();
  modem_->servesMessages = false;
  modem_->answers["PUT messageOriginate"] = "";
  const std::string payload = pattern(100);
  queueMo(payload);
  ASSERT_TRUE(runUntilTrue([&] { return modem_->find("PUT messageOriginate ") >= 0; }, kSecMs));
  // Set back before the power cycle so that the retry is served; the first announcement is still
  // waiting for its answer at this point.
  modem_->servesMessages = true;
  // Changing the loopback mode is the way this test gets the modem power cycled. The next cycle's
  // set-up must come within five seconds, far less than the minute an unanswered announcement
  // waits, so a lock still held would fail the test.
  iridSetLoopback(2);
  ASSERT_TRUE(runUntilTrue(
      [&] { return modem_->find(R"(PUT operationalState {"state": "loopback"})") >= 0; },
      5 * kSecMs));
  ASSERT_TRUE(deliveredCount(1, 20 * kSecMs));
  EXPECT_EQ(modem_->delivered[0].bytes, withTrailer(payload));
  // Delivery can be seen before the callback has run, so no outcome yet is accepted; if there is
  // one, the latest must be the acknowledgement.
  EXPECT_TRUE(outcomes.empty() || outcomes.back() > 0);
}

// The pump sleeps with the queue empty, and a message queued then is
// announced at once, not when its sleep runs out.
TEST_F(Pumps, AMessageQueuedIntoAnIdleQueueIsAnnouncedAtOnce) {
  connect();
  // Gives the pump time to find the queue empty and go to sleep.
  runMs(5 * kSecMs);
  queueMo(pattern(10));
  const uint64_t queuedAt = nowMs();
  ASSERT_TRUE(runUntilTrue([&] { return modem_->find("PUT messageOriginate ") >= 0; }, kSecMs));
  // The arrival time is in microseconds and is divided down to ticks before being compared with
  // the millisecond reading.
  EXPECT_LT(modem_->receivedAt[static_cast<size_t>(modem_->find("PUT messageOriginate "))] /
                    rtos_sim::kUsPerTick -
                queuedAt,
            50u);
}

// ---- terminate ----

TEST_F(Pumps, AHundredThousandByteMtMessageIsReassembledByteForByte) {
  connect();
  const std::string bytes = withTrailer(pattern(99998, 3));
  // Taken after connecting, so the comparison at the end covers just what this message used.
  // Deleting the message must give back every block, including any used while it was put together.
  const size_t poolBefore = qspiRamBlockGetFreeSpace();
  modem_->sendLines(FakeModem::mtLines(kTopic, 5, bytes));
  ASSERT_TRUE(runUntilTrue([] { return msgUtil_getMtCount() == 1; }, 20 * kSecMs));
  MsgRecord* head = msgUtil_getMtMsgHead();
  EXPECT_EQ(head->topic, kTopic);
  EXPECT_EQ(head->modemMsgId, 5);
  EXPECT_EQ(head->length, 100000u);
  EXPECT_EQ(headBytes(head), bytes);
  EXPECT_EQ(stats(kTopic).mtReceived, 1u);
  onTask([] { EXPECT_EQ(msgUtil_deleteMtLst(), 1); });
  EXPECT_EQ(qspiRamBlockGetFreeSpace(), poolBefore);
}

TEST_F(Pumps, MtMessagesAreCheckedAndRouted) {
  enum Goes { Host, Management, Nowhere };
  struct Case {
    const char* what;
    int topic;
    std::vector<std::string> lines;  // after the announcement
    // Goes into the announcement and bounds the segments. "hello world" with its two-byte trailer
    // is 13.
    uint32_t announced;              // "message_length_max"
    Goes goes;
    bool failed;  // counted as MT failed
  };
  const std::string good = withTrailer("hello world");
  const std::string b64 = modem_fakes::base64(good);
  // The segment_length is the number of raw bytes, not of Base64 characters, and `start` is the
  // offset in the whole message.
  auto segment = [](int topic, int id, const std::string& piece, size_t start) {
    return mtLine("messageTerminateSegment", topic, id,
                  ",\"segment_length\":" + std::to_string(piece.size()) +
                      ",\"segment_start\":" + std::to_string(start) + ",\"data\":\"" +
                      modem_fakes::base64(piece) + "\"");
  };
  auto complete = [](int topic, int id) {
    return mtLine("messageTerminateStatus", topic, id, ",\"final_mt_status\":\"complete\"");
  };
  std::string bad = good;
  // XOR with a nonzero value changes the last trailer byte whatever it was, so the check has to
  // fail.
  bad.back() = static_cast<char>(bad.back() ^ 0x5A);
  const std::string big = withTrailer(pattern(1444, 4));  // one 1446-byte segment
  // What matters is which bytes are covered, not how many arrive: the repeated segment brings 5 +
  // 5 + 8 = 18 bytes for a 13-byte message and still passes. A segment at 12 with 3 bytes would
  // end at 15, past 13, and is refused whole, so byte 12 keeps its value. A final status with the
  // right id but another topic fails the message, while lines for an id that was not announced
  // change nothing.
  const std::vector<Case> cases = {
      {"plain", 244, {segment(244, 1, good, 0), complete(244, 1)}, 13, Host, false},
      {"management", 247, {segment(247, 2, good, 0), complete(247, 2)}, 13, Management, false},
      {"drop list", 69, {segment(69, 3, good, 0), complete(69, 3)}, 13, Nowhere, true},
      {"bad trailer", 244, {segment(244, 4, bad, 0), complete(244, 4)}, 13, Nowhere, true},
      {"two bytes", 244, {segment(244, 5, "\x01\x02", 0), complete(244, 5)}, 3, Nowhere, true},
      {"repeated segment",
       244,
       {segment(244, 6, good.substr(0, 5), 0), segment(244, 6, good.substr(0, 5), 0),
        segment(244, 6, good.substr(5), 5), complete(244, 6)},
       13,
       Host,
       false},
      {"out of order",
       244,
       {segment(244, 7, good.substr(6), 6), segment(244, 7, good.substr(0, 6), 0),
        complete(244, 7)},
       13,
       Host,
       false},
      {"a whole 1446-byte segment", 244, {segment(244, 8, big, 0), complete(244, 8)}, 1446, Host,
       false},
      {"past the announced length",
       244,
       {segment(244, 9, good, 0), segment(244, 9, "xyz", 12), complete(244, 9)},
       13,
       Host,
       false},
      {"undecodable segment",
       244,
       {mtLine("messageTerminateSegment", 244, 10,
               ",\"segment_length\":13,\"segment_start\":0,\"data\":\"@@@@" + b64.substr(4) + "\""),
        complete(244, 10)},
       13,
       Nowhere,
       true},
      {"status for another topic", 244,
       {segment(244, 11, good, 0), complete(245, 11)}, 13, Nowhere, true},
      {"unknown id ignored", 244,
       {segment(244, 12, good, 0), segment(244, 99, "junk", 0), complete(244, 99),
        complete(244, 12)},
       13, Host, false},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t mt = msgUtil_getMtCount();
    // Sums the topics on which these cases can fail, 244 and 69, so one difference serves them
    // all.
    const uint32_t failed = stats(244).mtFailed + stats(69).mtFailed;
    const uint32_t cdm = cdmMsgLst.count;
    // Takes the id from the case's last line, which therefore must be the status for the case's
    // own message. 13 is the length of "message_id": with its quotes and colon, and stoi stops at
    // the first character after the digits.
    const int id = std::stoi(c.lines.back().substr(c.lines.back().find("\"message_id\":") + 13));
    std::vector<std::string> lines = {mtLine("messageTerminate", c.topic, id,
                                             ",\"message_length_max\":" +
                                                 std::to_string(c.announced))};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    modem_->sendLines(lines);
    // Allows 20 ms a line and 200 more for the pump; three lines get 260 ms.
    runMs(lines.size() * 20 + 200);
    EXPECT_EQ(msgUtil_getMtCount() - mt, c.goes == Host ? 1u : 0u);
    EXPECT_EQ(cdmMsgLst.count - cdm, c.goes == Management ? 1u : 0u);
    EXPECT_EQ(stats(244).mtFailed + stats(69).mtFailed - failed, c.failed ? 1u : 0u);
  }
  // What reached the host, in order, byte for byte.
  std::vector<std::string> got;
  // Drained in one task run, reading each head before deleting it. Nothing was removed during the
  // cases, so the list shows their order.
  onTask([&] {
    while (MsgRecord* h = msgUtil_getMtMsgHead()) {
      got.push_back(headBytes(h));
      msgUtil_deleteMtMsg(h);
    }
  });
  // From plain, repeated segment, out of order, the 1446-byte segment, past the announced length,
  // and unknown id.
  EXPECT_EQ(got, (std::vector<std::string>{good, good, good, big, good, good}));
  EXPECT_EQ(headBytes(msgUtil_getCdmMsgHead()), good);
  EXPECT_EQ(stats(244).mtReceived, 6u);
  EXPECT_EQ(stats(247).mtReceived, 1u);
}

TEST_F(Pumps, AFifthAnnouncementTakesSlotZero) {
  connect();
  const std::string good = withTrailer("abc");
  std::vector<std::string> lines;
  for (int id = 1; id <= 5; ++id)
    lines.push_back(mtLine("messageTerminate", 244, id, ",\"message_length_max\":5"));
  // All five announcements are sent before any data. The fifth takes the place of message 1, whose
  // segments and status then match nothing. The first line of mtLines is skipped because it is an
  // announcement, and a repeat would take a slot again.
  for (int id = 1; id <= 5; ++id) {
    const auto mt = FakeModem::mtLines(244, id, good);
    lines.insert(lines.end(), mt.begin() + 1, mt.end());
  }
  modem_->sendLines(lines);
  runMs(lines.size() * 20 + 200);
  EXPECT_EQ(msgUtil_getMtCount(), 4u);
  std::vector<int> ids;
  for (MsgRecord* r = msgUtil_getMtMsgHead(); r != nullptr; r = r->next) ids.push_back(r->modemMsgId);
  EXPECT_EQ(ids, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(stats(244).mtFailed, 0u) << "an id matching no message is ignored, not counted";
}

TEST_F(Pumps, AModemBootForgetsThePartlyReceivedMessages) {
  connect();
  const size_t poolBefore = qspiRamBlockGetFreeSpace();
  const auto lines = FakeModem::mtLines(244, 1, withTrailer(pattern(5000)));
  // The announcement and one more line, with the rest held back, so the message holds pool memory
  // and can't complete.
  modem_->sendLines({lines[0], lines[1]});
  runMs(200);
  EXPECT_LT(qspiRamBlockGetFreeSpace(), poolBefore);
  iridiumRestart();
  // Waits for the link to drop first; otherwise the wait for online could be met by the connection
  // that is about to end.
  ASSERT_TRUE(runUntilTrue([] { return iridIsOnline() == 0; }, 2 * kSecMs));
  ASSERT_TRUE(runUntilTrue([] { return iridIsOnline() != 0; }, 20 * kSecMs));
  // The half-received message's memory must be back in the pool after the boot, though no final
  // status for it came.
  EXPECT_EQ(qspiRamBlockGetFreeSpace(), poolBefore);
}

}  // namespace
