/*
 * Turns requests and answers into length-prefixed bytes and back, building every integer by shifts
 * so that the host's byte order does not matter. AnswerReader gathers input in feed and cuts
 * complete answers off the front in next. Both run check after changing the buffer, so a bad
 * header is caught before its payload arrives, and the broken state is never cleared.
 */
#include "ocr/protocol.h"

namespace orvik::ocr {

uint32_t readU32(const char* p) {
  // Through uint8_t first: where char is signed, byte 0x80 would otherwise widen to 0xFFFFFF80 and
  // spoil the other bytes.
  auto b = [p](int i) { return uint32_t(uint8_t(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void putU32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

std::string encodeRequestHead(const RequestHead& h) {
  std::string out;
  out.reserve(kRequestHeader);
  putU32(out, h.imageBytes);
  putU32(out, h.top);
  putU32(out, h.rows);
  return out;
}

std::optional<RequestHead> decodeRequestHead(std::string_view twelve) {
  if (twelve.size() != kRequestHeader) return std::nullopt;
  RequestHead h{readU32(twelve.data()), readU32(twelve.data() + 4), readU32(twelve.data() + 8)};
  if (h.imageBytes > kMaxImageBytes) return std::nullopt;
  return h;
}

std::string encodeAnswer(bool ok, std::string_view payload) {
  std::string out;
  out.reserve(kAnswerHeader + payload.size());
  out.push_back(ok ? '+' : '-');
  putU32(out, uint32_t(payload.size()));
  out.append(payload);
  return out;
}

void AnswerReader::check() {
  if (broken_ || buf_.size() < kAnswerHeader) return;
  char status = buf_[0];
  if ((status != '+' && status != '-') || readU32(buf_.data() + 1) > kMaxAnswerBytes) broken_ = true;
}

bool AnswerReader::feed(std::string_view bytes) {
  if (broken_) return false;
  buf_.append(bytes);
  check();
  return !broken_;
}

std::optional<Answer> AnswerReader::next() {
  if (broken_ || buf_.size() < kAnswerHeader) return std::nullopt;
  size_t len = readU32(buf_.data() + 1);
  if (buf_.size() < kAnswerHeader + len) return std::nullopt;
  Answer a;
  a.ok = buf_[0] == '+';
  a.payload = buf_.substr(kAnswerHeader, len);
  buf_.erase(0, kAnswerHeader + len);
  // The bytes left over may already hold the next header; if it is bad, this answer is still
  // returned and later calls give nothing.
  check();
  return a;
}

}  // namespace orvik::ocr
