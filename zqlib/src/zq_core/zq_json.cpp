#include "zq_core/zq_json.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <rapidjson/allocators.h>
#include <rapidjson/encodings.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "zq_core/zq_document.h"
#include "zq_core/zq_exception.h"

namespace zq {

namespace {

const char kSourcePath[] = "zqlib/src/zq_core/zq_json";

#define ZQ_JSON_THROW(function, code, ...) \
  throw ::zq::Exception(nullptr, (code), (function), kSourcePath, __LINE__, __VA_ARGS__)

// The reader's error texts. RapidJSON's own English table words several of
// them differently (and ends them with a full stop), so the texts callers
// see are fixed here, indexed by rapidjson::ParseErrorCode.
const char *parseErrorText(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty: return "The document is empty";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "The document root must not follow by other values";
    case rapidjson::kParseErrorValueInvalid: return "Invalid value";
    case rapidjson::kParseErrorObjectMissName: return "Missing a name for object member";
    case rapidjson::kParseErrorObjectMissColon:
      return "Missing a colon after a name of object member";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "Missing a comma or '}' after an object member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "Missing a comma or ']' after an array element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "Incorrect hex digit after \\u escape in string";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "The surrogate pair in string is invalid";
    case rapidjson::kParseErrorStringEscapeInvalid: return "Invalid escape character in string";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "Missing a closing quotation mark in string";
    case rapidjson::kParseErrorStringInvalidEncoding: return "Invalid encoding in string";
    case rapidjson::kParseErrorNumberTooBig: return "Number too big to be stored in double";
    case rapidjson::kParseErrorNumberMissFraction: return "Miss fraction part in number";
    case rapidjson::kParseErrorNumberMissExponent: return "Miss exponent in number";
    case rapidjson::kParseErrorTermination: return "Parsing was terminated";
    case rapidjson::kParseErrorUnspecificSyntaxError: return "Unspecific syntax error";
    default: return "Unknown error";
  }
}

// Reports a reader failure; a no-op when the reader succeeded.
void check(const rapidjson::ParseResult &result, const char *json_string) {
  if (!result.IsError()) return;
  throw Exception(nullptr, ZQ_STATUS_PARSE_ERROR, "zq::check", kSourcePath, __LINE__,
                  "JSON parse error: %s at offset %llu in JSON string: %s.",
                  parseErrorText(result.Code()), static_cast<unsigned long long>(result.Offset()),
                  json_string != nullptr ? json_string : "n/a");
}

constexpr size_t kReaderStackCapacity = 256;

}  // namespace

// Receives the reader's SAX events and turns them into builder calls. The
// builder stack holds one builder per object or array open at the current
// point of the text, innermost last.
class JsonParser::Impl {
 public:
  using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator>;

  Impl() : reader(nullptr, kReaderStackCapacity), p_document(nullptr) {}

  void clearBuilders() {
    while (!builders.empty()) builders.pop_back();
  }

  bool StartObject() {
    if (builders.empty()) {
      builders.push_back(p_document->build(VALUE_OBJECT));
    } else {
      builders.push_back(builders.back().addObject(takeKey()));
    }
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    if (!pendingKey.empty()) {
      ZQ_JSON_THROW("zq::JsonParser::Impl::EndObject", ZQ_STATUS_NULL,
                    "No value specified for a key: %s", pendingKey.c_str());
    }
    builders.pop_back();
    return true;
  }

  bool StartArray() {
    if (builders.empty()) {
      builders.push_back(p_document->build(VALUE_ARRAY));
    } else {
      builders.push_back(builders.back().addArray(takeKey()));
    }
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    builders.pop_back();
    return true;
  }

  bool Key(const char *p_text, rapidjson::SizeType length, bool) {
    static const char kFunction[] = "zq::JsonParser::Impl::Key";
    if (p_text == nullptr) {
      ZQ_JSON_THROW(kFunction, ZQ_STATUS_NULL, "Attempt to add NULL pointer as JSON field name");
    }
    if (length == 0) {
      ZQ_JSON_THROW(kFunction, ZQ_STATUS_NULL,
                    "Attempt to add JSON field name with length equal to zero");
    }
    pendingKey.assign(p_text, strnlen(p_text, length));
    return true;
  }

  bool String(const char *p_text, rapidjson::SizeType length, bool) {
    static const char kFunction[] = "zq::JsonParser::Impl::String";
    if (p_text == nullptr) {
      ZQ_JSON_THROW(kFunction, ZQ_STATUS_NULL, "Attempt to add NULL pointer string in document");
    }
    Builder &builder = top(kFunction);
    builder.addString(takeKey(), p_text, length);
    return true;
  }

  bool Null() {
    top("zq::JsonParser::Impl::Null").addNull(takeKey());
    return true;
  }

  bool Bool(bool value) {
    top("zq::JsonParser::Impl::Bool").addBoolean(takeKey(), value);
    return true;
  }

  bool Int(int value) { return integer("zq::JsonParser::Impl::Int", value); }
  bool Uint(unsigned value) { return integer("zq::JsonParser::Impl::Uint", value); }
  bool Int64(int64_t value) { return integer("zq::JsonParser::Impl::Int64", value); }
  bool Uint64(uint64_t value) {
    // Values above INT64_MAX keep their bit pattern.
    return integer("zq::JsonParser::Impl::Uint64", static_cast<int64_t>(value));
  }

  bool Double(double value) {
    top("zq::JsonParser::Impl::Double").addFloating(takeKey(), value);
    return true;
  }

  // Only reported with kParseNumbersAsStringsFlag, which is never used.
  bool RawNumber(const char *, rapidjson::SizeType, bool) { return false; }

  Reader reader;
  std::vector<Builder> builders;
  std::string pendingKey;
  Document *p_document;

 private:
  bool integer(const char *p_function, int64_t value) {
    top(p_function).addInteger(takeKey(), value);
    return true;
  }

  // The builder of the innermost open object or array. A scalar event with
  // no container open means the root itself is a scalar, which a document
  // cannot hold.
  Builder &top(const char *p_function) {
    if (builders.empty()) {
      ZQ_JSON_THROW(p_function, ZQ_STATUS_INVALID_ARGUMENT,
                    "Root element should be either object or array.");
    }
    return builders.back();
  }

  // The pending member name for the value being added (null when there is
  // none), cleared for the next member. The returned pointer stays valid
  // until the next Key event.
  const char *takeKey() {
    if (pendingKey.empty()) return nullptr;
    keyInUse.swap(pendingKey);
    pendingKey.clear();
    return keyInUse.c_str();
  }

  std::string keyInUse;
};

JsonParser::JsonParser() : _p_impl(new Impl()) {}

JsonParser::~JsonParser() { _p_impl->clearBuilders(); }

void JsonParser::parse(const char *json_string, uint64_t max_length, Document *p_document) {
  static const char kFunction[] = "zq::JsonParser::parse";
  if (json_string == nullptr) {
    ZQ_JSON_THROW(kFunction, ZQ_STATUS_NULL, "Parameter 'json_string' is NULL");
  }
  const bool unbounded = max_length >= std::numeric_limits<size_t>::max();
  if (!unbounded && strnlen(json_string, static_cast<size_t>(max_length) + 1) == max_length + 1) {
    ZQ_JSON_THROW(kFunction, ZQ_STATUS_INVALID_ARGUMENT,
                  "String 'json_string' is longer than 'max_length'");
  }
  if (p_document == nullptr) {
    ZQ_JSON_THROW(kFunction, ZQ_STATUS_NULL, "Parameter 'p_document' is NULL");
  }
  Impl &impl = *_p_impl;
  impl.clearBuilders();
  impl.pendingKey.clear();
  impl.p_document = p_document;
  rapidjson::StringStream text(json_string);
  const rapidjson::ParseResult result =
      impl.reader.Parse<rapidjson::kParseIterativeFlag>(text, impl);
  check(result, json_string);
}

}  // namespace zq
