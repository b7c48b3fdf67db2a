#pragma once
// The framing between the recognition pool and its worker processes, over the worker's
// standard input and output. Integers are 32-bit big-endian.
//
//   request:  image length, top row, row count, image bytes (PNG or JPEG)
//             rows 0 reads the whole image; otherwise only rows [top, top+rows) are read and
//             the answer's coordinates are relative to that band
//   answer:   status byte ('+' words, '-' failure), payload length, payload
//             words: the word table with its header line, tab-separated (the columns the
//             tesseract command prints in TSV mode); failure: a one-line reason
//
// The worker's first answer, before any request, says that its models are loaded ('+',
// payload "ready"), or why they could not be ('-', reason).
//
// Both sides bound every length: an image over kMaxImageBytes is refused before it is sent
// (and ends a worker that reads such a header), an answer over kMaxAnswerBytes ends the
// worker that sent it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::ocr {

inline constexpr size_t kMaxImageBytes = size_t(64) << 20;
inline constexpr size_t kMaxAnswerBytes = size_t(16) << 20;
inline constexpr size_t kRequestHeader = 12;
inline constexpr size_t kAnswerHeader = 5;

// The header line of a word table: the columns of the command's TSV output.
inline constexpr std::string_view kTableHeader =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";

struct RequestHead {
  uint32_t imageBytes = 0;
  uint32_t top = 0;
  uint32_t rows = 0;
};

std::string encodeRequestHead(const RequestHead& h);
// nullopt when the header asks for more than kMaxImageBytes.
std::optional<RequestHead> decodeRequestHead(std::string_view twelve);

struct Answer {
  bool ok = false;
  std::string payload;
};

std::string encodeAnswer(bool ok, std::string_view payload);

// Collects answers from a byte stream, whatever pieces it arrives in.
class AnswerReader {
 public:
  // Appends bytes; false when the stream breaks the framing (unknown status, over-long
  // payload): the peer is then no longer to be trusted.
  bool feed(std::string_view bytes);
  // The next complete answer, if one has arrived.
  std::optional<Answer> next();
  bool broken() const { return broken_; }

 private:
  void check();
  std::string buf_;
  bool broken_ = false;
};

uint32_t readU32(const char* p);
void putU32(std::string& out, uint32_t v);

}  // namespace orvik::ocr
