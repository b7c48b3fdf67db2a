#pragma once
// JSON conventions.
//  * Json keeps members in insertion order. Records are built in their declared order;
//    objects that are maps (state maps, answers built as maps) go through sortKeys() so
//    their members come out in ascending byte order of the keys.
//  * Reading: member() prefers an exact key match, then one that differs only in ASCII
//    letter case. Device messages are read leniently (str/num/integer/boolOr); request
//    bodies strictly (the Reader, where a wrong type is an error).
//  * Writing: dumpCompact() (API answers, no trailing newline) and dumpIndented() (files,
//    two blanks). Like the service's other peers we escape <, > and & inside strings, and
//    invalid UTF-8 is replaced by U+FFFD instead of failing.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvik {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON document (trailing data is an error). nullopt on any failure.
std::optional<Json> parseJson(std::string_view text);
// The same with the reader's complaint when the text is not exactly one JSON value.
Result<Json> parseStrict(std::string_view text);
// Parses the first JSON value and ignores what follows. err set on failure; an input that
// holds only white space gives err.kind == ErrKind::None with msg "EOF".
Result<Json> parseFirstJson(std::string_view text);
bool onlyWhiteSpace(std::string_view text);

std::string dumpCompact(const Json& j);

// A JSON number the way the service's other peers print it: whole values without ".0"
// (1, -1, 95), others in the shortest form that reads back the same (0.94).
Json jsonNumber(double v);
std::string dumpIndented(const Json& j);  // two-blank indentation, no trailing newline

// Sorts the object's own members by key (not recursively); other values are unchanged.
Json sortKeys(Json j);

// Member lookup: exact key first, else the first key equal without regard to ASCII case.
const Json* member(const Json& obj, std::string_view key);

// Lenient readers for device and service messages: a missing member or one of another
// type gives the default; numbers used as integers are truncated toward zero.
std::string str(const Json& obj, std::string_view key);
double num(const Json& obj, std::string_view key, double def = 0);
int64_t integer(const Json& obj, std::string_view key, int64_t def = 0);
bool boolOr(const Json& obj, std::string_view key, bool def);
bool isNumber(const Json& v);
// The kind of a value as decoding errors name it: "string", "number", "bool", "array",
// "object" or "null".
const char* jsonKind(const Json& v);
int64_t truncToInt(double v);

// Strict reader for request bodies and files: fills fields from an object, recording the
// first type error. Absent members and null leave the field unchanged.
class Reader {
 public:
  // Keeps a reference: the object must outlive the Reader.
  explicit Reader(const Json& obj) : obj_(obj) {}
  explicit Reader(Json&&) = delete;
  Reader& text(std::string_view key, std::string& dst);
  Reader& int64(std::string_view key, int64_t& dst);
  Reader& int32(std::string_view key, int& dst);
  Reader& number(std::string_view key, double& dst);
  Reader& boolean(std::string_view key, bool& dst);
  Reader& optBoolean(std::string_view key, std::optional<bool>& dst);
  Reader& optNumber(std::string_view key, std::optional<double>& dst);
  Reader& textList(std::string_view key, std::vector<std::string>& dst);
  Reader& raw(std::string_view key, std::optional<Json>& dst);
  const Error& error() const { return err_; }
  bool ok() const { return !err_; }

 private:
  const Json* get(std::string_view key);
  void typeErr(std::string_view key, const Json& v, const char* want);
  const Json& obj_;
  Error err_;
};

// Decodes the top-level value for a record: null leaves the record alone (returns false with
// no error); an object is returned for reading; anything else is a type error.
Error expectObject(const Json& v, const char* what);

}  // namespace orvik
