/*
 * Holds what passes between the modem and the service, with the checksum and Base64 helpers for
 * it. Messages from the terminal are appended per topic; messages to it get their trailer as they
 * are queued and stay in the outbox until mtSent() drops the front one.
 */
#include "satellite_service.h"

#include <mbedtls/base64.h>

namespace modem {

std::uint16_t crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (char c : bytes) {
    crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(c) << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::string withCrc(std::string_view payload) {
  const std::uint16_t crc = crc16(payload);
  std::string out(payload);
  out.push_back(static_cast<char>(crc >> 8));
  out.push_back(static_cast<char>(crc & 0xFF));
  return out;
}

std::string base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus room for the terminating zero the
  // library writes: 4 bytes need (4 + 2) / 3 * 4 + 1 = 9. The final resize drops that zero.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  std::size_t n = 0;
  mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &n,
                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  out.resize(n);
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Whole groups of four only: the library lets blanks and line breaks pass.
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text)
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t n = 0;
  if (mbedtls_base64_decode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &n,
                            reinterpret_cast<const unsigned char*>(text.data()),
                            text.size()) != 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

void SatelliteService::deliverMo(int topic, MoMessage m) {
  mo_[topic].push_back(std::move(m));
  ++moCount_;
}

const std::vector<MoMessage>& SatelliteService::mo(int topic) const {
  // A shared empty list, so a topic without messages still yields a valid reference and gains no
  // map entry.
  static const std::vector<MoMessage> kNone;
  const auto it = mo_.find(topic);
  return it == mo_.end() ? kNone : it->second;
}

void SatelliteService::sendMt(int topic, std::string_view payload, const MtOptions& options) {
  MtMessage m{topic, withCrc(payload), options};
  // Flipped after the trailer is on, so the payload stays intact; the trailer also means back()
  // exists for an empty payload.
  if (options.badCrc) m.bytes.back() = static_cast<char>(m.bytes.back() ^ 0x5A);
  outbox_.push_back(std::move(m));
}

}  // namespace modem
