// JsonParser: the reader's error texts and offsets, the mapping of JSON
// values into records (integer bounds, escapes, surrogate pairs), names,
// the length limit, scalar roots and deep nesting.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zq_core/zq_document.h"
#include "zq_core/zq_json.h"
#include "zq_serial_test_util.h"

namespace zq {
namespace {

using test::captureException;
using test::failsWith;
using test::functionOf;

// Passes the exact length as max_length, so the length check passes for these texts and only the
// reader or the document can refuse them.
void parseText(JsonParser &parser, const std::string &text, Document &document) {
  parser.parse(text.c_str(), text.size(), &document);
}

// ------------------------------------------------------------ syntax errors

struct SyntaxCase {
  const char *name;
  std::string text;
  const char *message;
  // Byte offset the reader reports for the failure.
  unsigned long long offset;
};

// Lets gtest print a failing case by its name instead of its bytes.
std::ostream &operator<<(std::ostream &out, const SyntaxCase &c) { return out << c.name; }

class JsonSyntaxErrorTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntaxErrorTest, ReportsTheReaderErrorWithItsOffset) {
  const SyntaxCase &c = GetParam();
  Document document;
  JsonParser parser;
  Exception e = captureException([&] { parseText(parser, c.text, document); });
  // Rebuilds the text that check formats: the parser's message, the offset, then the whole input
  // and a final full stop.
  const std::string expected = std::string("JSON parse error: ") + c.message + " at offset " +
                               std::to_string(c.offset) + " in JSON string: " + c.text + ".";
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_PARSE_ERROR, expected));
  // Every reader error is thrown from check, so the function name is the same for all cases.
  EXPECT_EQ(functionOf(e), "zq::check");
}

// Offsets count bytes from the start: for "{}{}" the second root begins at 2, for "[1,]" the ']'
// at 3 is where a value was due, and whitespace-only input fails at its end, 5. Comments, NaN and
// Infinity are refused because the parser passes the reader only the iterative flag, none that
// relaxes the grammar.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonSyntaxErrorTest,
    ::testing::Values(
        SyntaxCase{"Empty", "", "The document is empty", 0},
        SyntaxCase{"OnlyWhitespace", " \t\r\n ", "The document is empty", 5},
        SyntaxCase{"TwoRoots", "{}{}", "The document root must not follow by other values", 2},
        SyntaxCase{"GarbageAfterRoot", "[] x", "The document root must not follow by other values", 3},
        SyntaxCase{"TrailingCommaInArray", "[1,]", "Invalid value", 3},
        SyntaxCase{"TrailingCommaInObject", "{\"a\":1,}", "Missing a name for object member", 7},
        SyntaxCase{"MissingColon", "{\"a\" 1}", "Missing a colon after a name of object member", 5},
        SyntaxCase{"MissingCommaInObject", "{\"a\":1 \"b\":2}", "Missing a comma or '}' after an object member", 7},
        SyntaxCase{"MissingCommaInArray", "[1 2]", "Missing a comma or ']' after an array element", 3},
        SyntaxCase{"BadHexDigit", "[\"\\u12G4\"]", "Incorrect hex digit after \\u escape in string", 2},
        SyntaxCase{"LoneHighSurrogate", "[\"\\uD800\"]", "The surrogate pair in string is invalid", 2},
        SyntaxCase{"BadLowSurrogate", "[\"\\uD800\\u0041\"]", "The surrogate pair in string is invalid", 2},
        SyntaxCase{"BadEscape", "[\"\\x\"]", "Invalid escape character in string", 2},
        SyntaxCase{"UnterminatedString", "[\"abc", "Missing a closing quotation mark in string", 5},
        SyntaxCase{"NumberTooBig", "[1e400]", "Number too big to be stored in double", 1},
        SyntaxCase{"MissingFraction", "[1.]", "Miss fraction part in number", 3},
        SyntaxCase{"MissingExponent", "[1e]", "Miss exponent in number", 3},
        SyntaxCase{"NaNLiteral", "[NaN]", "Invalid value", 1},
        SyntaxCase{"InfinityLiteral", "[Infinity]", "Invalid value", 1},
        SyntaxCase{"Comment", "// note\n[]", "Invalid value", 0},
        SyntaxCase{"SingleQuotes", "['a']", "Invalid value", 1},
        SyntaxCase{"UnclosedArray", "[1", "Missing a comma or ']' after an array element", 2},
        SyntaxCase{"UnclosedObject", "{\"a\":1", "Missing a comma or '}' after an object member", 6}),
    [](const ::testing::TestParamInfo<SyntaxCase> &info) { return info.param.name; });

// ------------------------------------------------------------ value mapping

struct MappingCase {
  // Readable case name, also used as the generated test name.
  const char *name;
  std::string json;  // the element of a one-element array
  // One of the VALUE_* codes the document reports.
  int type;
  // Expected integer; for booleans nonzero means true.
  int64_t integer;
  double floating;
  std::string string;
};

std::ostream &operator<<(std::ostream &out, const MappingCase &c) { return out << c.name; }

class JsonMappingTest : public ::testing::TestWithParam<MappingCase> {};

// The value is wrapped in an array because a scalar root is refused.
TEST_P(JsonMappingTest, ElementBecomesTheExpectedRecord) {
  const MappingCase &c = GetParam();
  Document document;
  JsonParser parser;
  parseText(parser, "[" + c.json + "]", document);
  const Value value = document.root().firstValue();
  // ASSERT stops before the value is read with the wrong getter; valueTypeName makes the failure
  // readable.
  ASSERT_EQ(value.type(), c.type) << valueTypeName(value.type());
  switch (c.type) {
    case VALUE_INTEGER: EXPECT_EQ(value.getInteger(), c.integer); break;
    case VALUE_FLOATING:
      EXPECT_EQ(value.getFloating(), c.floating);
      // -0.0 == 0.0 compares equal, so the sign is checked on its own.
      EXPECT_EQ(std::signbit(value.getFloating()), std::signbit(c.floating));
      break;
    case VALUE_STRING:
      // Reading with and without the stored size must agree, so for an escaped NUL the record
      // holds only the bytes before it.
      EXPECT_EQ(std::string(value.getString(), value.size()), c.string);
      EXPECT_EQ(std::string(value.getString()), c.string);
      break;
    case VALUE_BOOLEAN: EXPECT_EQ(value.getBoolean(), c.integer != 0); break;
    default: break;
  }
}

// Integers follow the reader's choice of event: up to INT64_MAX they arrive signed,
// 9223372036854775808 to 18446744073709551615 come through Uint64, whose cast keeps the bit
// pattern, so 2^63 reads as INT64_MIN and UINT64_MAX as -1; beyond either range the reader
// produces a double. "-0" stays an integer zero while "-0.0" keeps its sign. Bytes that are not
// UTF-8 pass through unchanged because the reader is not asked to validate encoding.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonMappingTest,
    ::testing::Values(
        MappingCase{"Zero", "0", VALUE_INTEGER, 0, 0, ""},
        MappingCase{"MinusZeroInteger", "-0", VALUE_INTEGER, 0, 0, ""},
        MappingCase{"MinusOne", "-1", VALUE_INTEGER, -1, 0, ""},
        MappingCase{"Above32Bits", "4294967296", VALUE_INTEGER, 4294967296ll, 0, ""},
        MappingCase{"Int64Max", "9223372036854775807", VALUE_INTEGER, INT64_MAX, 0, ""},
        MappingCase{"Int64Min", "-9223372036854775808", VALUE_INTEGER, INT64_MIN, 0, ""},
        MappingCase{"AboveInt64MaxKeepsItsBits", "9223372036854775808", VALUE_INTEGER, INT64_MIN, 0, ""},
        MappingCase{"Uint64Max", "18446744073709551615", VALUE_INTEGER, -1, 0, ""},
        MappingCase{"AboveUint64Max", "18446744073709551616", VALUE_FLOATING, 0, 18446744073709551616.0, ""},
        MappingCase{"BelowInt64Min", "-9223372036854775809", VALUE_FLOATING, 0, -9223372036854775808.0, ""},
        MappingCase{"Fraction", "1.5", VALUE_FLOATING, 0, 1.5, ""},
        MappingCase{"Exponent", "1e2", VALUE_FLOATING, 0, 100.0, ""},
        MappingCase{"NegativeExponent", "25E-2", VALUE_FLOATING, 0, 0.25, ""},
        MappingCase{"MinusZeroFloating", "-0.0", VALUE_FLOATING, 0, -0.0, ""},
        MappingCase{"True", "true", VALUE_BOOLEAN, 1, 0, ""},
        MappingCase{"False", "false", VALUE_BOOLEAN, 0, 0, ""},
        MappingCase{"Null", "null", VALUE_NULL, 0, 0, ""},
        MappingCase{"EmptyString", "\"\"", VALUE_STRING, 0, 0, ""},
        MappingCase{"SimpleEscapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", VALUE_STRING, 0, 0, "\"\\/\b\f\n\r\t"},
        MappingCase{"UnicodeEscape", "\"caf\\u00e9\"", VALUE_STRING, 0, 0, "caf\xC3\xA9"},
        MappingCase{"ThreeByteEscape", "\"\\u20AC\"", VALUE_STRING, 0, 0, "\xE2\x82\xAC"},
        MappingCase{"SurrogatePair", "\"\\uD83D\\uDE00\"", VALUE_STRING, 0, 0, "\xF0\x9F\x98\x80"},
        MappingCase{"RawUtf8", "\"\xF0\x9F\x98\x80\"", VALUE_STRING, 0, 0, "\xF0\x9F\x98\x80"},
        MappingCase{"UnvalidatedBytes", "\"\xFF\xFE\"", VALUE_STRING, 0, 0, "\xFF\xFE"},
        MappingCase{"EscapedNulEndsTheString", "\"ab\\u0000cd\"", VALUE_STRING, 0, 0, "ab"}),
    [](const ::testing::TestParamInfo<MappingCase> &info) { return info.param.name; });

// ------------------------------------------------------------------ objects

TEST(JsonParserTest, NestedContainersKeepTheirOrder) {
  Document document;
  JsonParser parser;
  // Whitespace around the root, a repeated name b and an empty object c exercise order and
  // duplicates.
  parseText(parser,
            " {\"b\": [1, {\"x\": null}, [true]], \"a\": {\"inner\": \"v\"}, \"b\": 2, \"c\": {}} ",
            document);
  // Each end event pops its builder, so none stay open after a full parse.
  EXPECT_EQ(document.builderCount(), 0u);
  const Value root = document.root();
  EXPECT_EQ(root.size(), 4u);
  std::vector<std::string> names;
  for (Value child = root.firstValue(); child.isValid(); child = child.nextValue()) names.push_back(child.name());
  // Members keep text order, duplicates included.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "b", "c"}));
  const Value b = root.getValue("b", VALUE_ARRAY);  // the first of the two
  EXPECT_EQ(b.size(), 3u);
  const Value one = b.firstValue();
  EXPECT_EQ(one.getInteger(), 1);
  // one.nextValue() is the object {"x": null}; its x member is a null record.
  EXPECT_EQ(one.nextValue().getValue("x", VALUE_NULL).type(), VALUE_NULL);
  // The third element is [true]; its first value is the boolean.
  EXPECT_TRUE(one.nextValue().nextValue().firstValue().getBoolean());
  EXPECT_STREQ(root.getValue("a", VALUE_OBJECT).getValue("inner", VALUE_STRING).getString(), "v");
  // An empty object is still a member, with no children.
  EXPECT_EQ(root.getValue("c", VALUE_OBJECT).size(), 0u);
}

struct NameCase {
  const char *name;
  std::string json;
  int code;  // 0: accepted
  // Expected exception text and throwing function when code is nonzero.
  const char *message;
  const char *function;
};

std::ostream &operator<<(std::ostream &out, const NameCase &c) { return out << c.name; }

class JsonNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(JsonNameTest, MemberNamesFollowTheDocumentRules) {
  const NameCase &c = GetParam();
  Document document;
  JsonParser parser;
  // Accepted names must yield one member; refused ones are checked by code, message and the
  // function that threw.
  if (c.code == 0) {
    parseText(parser, c.json, document);
    EXPECT_EQ(document.root().size(), 1u);
    return;
  }
  Exception e = captureException([&] { parseText(parser, c.json, document); });
  EXPECT_TRUE(failsWith(e, c.code, c.message));
  EXPECT_EQ(functionOf(e), c.function);
}

// Builds a one-member object {"name":1}; the name is inserted raw, so escapes in it are decoded by
// the reader.
std::string objectWithName(const std::string &name) { return "{\"" + name + "\":1}"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonNameTest,
    ::testing::Values(
        NameCase{"OneByte", objectWithName("a"), 0, "", ""},
        NameCase{"Longest", objectWithName(std::string(4095, 'n')), 0, "", ""},
        NameCase{"EscapedToLongest", objectWithName(std::string(4094, 'n') + "\\u0041"), 0, "", ""},
        NameCase{"TooLong", objectWithName(std::string(4096, 'n')), ZQ_STATUS_CAPACITY_EXCEEDED,
                 "Value name is too long.", "zq::Document::_addName"},
        NameCase{"Empty", objectWithName(""), ZQ_STATUS_NULL,
                 "Attempt to add JSON field name with length equal to zero", "zq::JsonParser::Impl::Key"},
        NameCase{"StartsWithNul", objectWithName("\\u0000x"), ZQ_STATUS_NULL,
                 "An attempt to add unnamed item to an object.", "zq::Builder::_addRecord"},
        NameCase{"NulInside", objectWithName("ab\\u0000cd"), 0, "", ""}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return info.param.name; });

TEST(JsonParserTest, NameCutAtANulIsFoundByItsPrefix) {
  Document document;
  JsonParser parser;
  parseText(parser, objectWithName("ab\\u0000cd"), document);
  EXPECT_EQ(document.root().getValue("ab", VALUE_INTEGER).getInteger(), 1);
}

// ----------------------------------------------------------- argument checks

TEST(JsonParserTest, LengthLimit) {
  const std::string text = "[1,2,3]";
  JsonParser parser;
  {
    Document document;
    parser.parse(text.c_str(), text.size(), &document);
    EXPECT_EQ(document.root().size(), 3u);
  }
  {
    Document document;
    // One byte short of the text: strnlen reads 7 bytes, which equals max_length + 1, so the call
    // is refused before the document is touched.
    Exception e = captureException([&] { parser.parse(text.c_str(), text.size() - 1, &document); });
    EXPECT_TRUE(failsWith(e, ZQ_STATUS_INVALID_ARGUMENT, "String 'json_string' is longer than 'max_length'"));
    EXPECT_EQ(functionOf(e), "zq::JsonParser::parse");
    EXPECT_EQ(captureException([&] { document.root(); }).code(), ZQ_STATUS_UNINITIALIZED)
        << "nothing was added";
  }
  {
    Document document;
    // UINT64_MAX is at least SIZE_MAX, so the text is treated as unbounded and no length scan is
    // done.
    parser.parse(text.c_str(), UINT64_MAX, &document);
    EXPECT_EQ(document.root().size(), 3u);
  }
}

TEST(JsonParserTest, NullArguments) {
  JsonParser parser;
  Document document;
  // The text is checked first; with a null document only the status code is pinned.
  Exception e = captureException([&] { parser.parse(nullptr, 10, &document); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NULL, "Parameter 'json_string' is NULL"));
  e = captureException([&] { parser.parse("[]", 2, nullptr); });
  EXPECT_EQ(e.code(), ZQ_STATUS_NULL);
}

class JsonScalarRootTest : public ::testing::TestWithParam<const char *> {};

// The first event is a scalar with no builder open, so top throws before anything reaches the
// document, which stays uninitialized.
TEST_P(JsonScalarRootTest, IsRefused) {
  Document document;
  JsonParser parser;
  Exception e = captureException([&] { parseText(parser, GetParam(), document); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_INVALID_ARGUMENT, "Root element should be either object or array."));
  EXPECT_EQ(captureException([&] { document.root(); }).code(), ZQ_STATUS_UNINITIALIZED);
}

// A scalar wrapped in whitespace is refused the same way.
INSTANTIATE_TEST_SUITE_P(Cases, JsonScalarRootTest,
                         ::testing::Values("1", "-2.5", "\"text\"", "true", "false", "null", " 7 "));

// ------------------------------------------------------- state between calls

TEST(JsonParserTest, FailedParseKeepsTheDocumentUnderConstructionUntilTheNextParse) {
  JsonParser parser;
  Document document;
  // The text stops inside three open containers, object, array and object, each still holding a
  // builder.
  EXPECT_THROW(parseText(parser, "{\"a\":[1,{\"b\":", document), Exception);
  EXPECT_EQ(document.builderCount(), 3u);
  // While builders are open the document refuses to hand out a root.
  EXPECT_EQ(captureException([&] { document.root(); }).code(), ZQ_STATUS_OPERATION_ERROR);
  // parse clears the leftover builders before reading, so the document can take a new root.
  parseText(parser, "{\"z\":0}", document);
  EXPECT_EQ(document.builderCount(), 0u);
  EXPECT_EQ(document.root().getValue("z", VALUE_INTEGER).getInteger(), 0);
}

TEST(JsonParserTest, DestroyingTheParserReleasesTheDocument) {
  Document document;
  {
    JsonParser parser;
    EXPECT_THROW(parseText(parser, "[[[", document), Exception);
    EXPECT_EQ(document.builderCount(), 3u);
  }
  // The parser's destructor clears its builders, which the document sees as zero open.
  EXPECT_EQ(document.builderCount(), 0u);
}

// The document pointer is set per call, so one parser fills several documents in turn.
TEST(JsonParserTest, OneParserFillsSeveralDocuments) {
  JsonParser parser;
  Document first;
  Document second;
  parseText(parser, "[1]", first);
  parseText(parser, "{\"k\":\"v\"}", second);
  EXPECT_EQ(first.root().firstValue().getInteger(), 1);
  EXPECT_STREQ(second.root().getValue("k", VALUE_STRING).getString(), "v");
}

TEST(JsonParserTest, ParsingAViewedDocumentIsRefused) {
  JsonParser parser;
  Document document;
  parseText(parser, "[1]", document);
  const Value view = document.root();
  // A live view on the root makes the document refuse a new parse, and the old tree stays readable
  // through it.
  Exception e = captureException([&] { parseText(parser, "[2]", document); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OPERATION_ERROR);
  EXPECT_EQ(view.firstValue().getInteger(), 1) << "the viewed tree is untouched";
}

// --------------------------------------------------------------- deep texts

TEST(JsonParserTest, HundredThousandOpenBracketsFailCleanly) {
  // The iterative flag keeps the reader from recursing, so a hundred thousand levels end in a
  // parse error at the end of input rather than a deep call stack; each '[' has already pushed a
  // builder.
  const std::string text(100000, '[');
  Document document;
  JsonParser parser;
  Exception e = captureException([&] { parseText(parser, text, document); });
  EXPECT_EQ(e.code(), ZQ_STATUS_PARSE_ERROR);
  EXPECT_EQ(document.builderCount(), 100000u);
}

TEST(JsonParserTest, DeeplyNestedValidTextParses) {
  constexpr int kDepth = 100000;
  const std::string text = std::string(kDepth, '[') + "0" + std::string(kDepth, ']');
  Document document;
  JsonParser parser;
  parseText(parser, text, document);
  Value view = document.root();
  int depth = 0;
  // Each firstValue step goes one level down until the innermost integer is reached, counting the
  // arrays passed.
  while (view.type() == VALUE_ARRAY) {
    ++depth;
    view = view.firstValue();
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(view.getInteger(), 0);
}

TEST(JsonParserTest, DeeplyNestedObjects) {
  constexpr int kDepth = 50000;
  std::string text;
  // Each level is an object whose only member k holds the next level.
  for (int i = 0; i < kDepth; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(kDepth, '}');
  Document document;
  JsonParser parser;
  parseText(parser, text, document);
  Value view = document.root();
  // kDepth - 1 steps reach the innermost object, whose k is the integer 1.
  for (int i = 0; i < kDepth - 1; ++i) view = view.getValue("k", VALUE_OBJECT);
  EXPECT_EQ(view.getValue("k", VALUE_INTEGER).getInteger(), 1);
}

}  // namespace
}  // namespace zq
