// zq::JsonParser: turns a JSON text into the records of a zq::Document. It
// drives RapidJSON's iterative reader (strict JSON, UTF-8) and turns each
// SAX event into a zq::Builder call, so nesting depth costs heap, never
// native stack. A parser and its document are used by one thread.
#ifndef ZQ_CORE_ZQ_JSON_H_
#define ZQ_CORE_ZQ_JSON_H_

#include <cstdint>
#include <memory>

namespace zq {

class Document;

class JsonParser {
 public:
  JsonParser();
  JsonParser(const JsonParser &) = delete;
  JsonParser &operator=(const JsonParser &) = delete;
  // Releases the builders of a failed parse, so p_document must still be
  // alive when the parser is destroyed after one.
  ~JsonParser();

  // Replaces the content of p_document (not owned; no views or builders may
  // refer to it) with the JSON text json_string, NUL-terminated and at most
  // max_length bytes long. The root must be an object or an array.
  // Failures: a null text (ZQ_STATUS_NULL), a text longer than max_length
  // (ZQ_STATUS_INVALID_ARGUMENT, nothing added), a syntax error
  // (ZQ_STATUS_PARSE_ERROR "JSON parse error: ..."), a scalar root
  // (ZQ_STATUS_INVALID_ARGUMENT), and the document's own refusals (names
  // empty or too long, ...). After a failure the records added so far stay,
  // and the document remains under construction until the next parse or the
  // destruction of this parser.
  void parse(const char *json_string, uint64_t max_length, Document *p_document);

 private:
  class Impl;
  std::unique_ptr<Impl> _p_impl;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_JSON_H_
