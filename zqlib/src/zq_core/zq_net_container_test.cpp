// NetSpec: the JSON keys and their defaults, the failure table, and the
// other constructors and move assignment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zq_core/zq_net_container.h"
#include "zq_serial_test_util.h"

namespace zq {
namespace {

using test::captureException;
using test::entry;
using test::failsWith;
using test::functionOf;
using test::plainContainer;
using test::ScriptedStream;

// A container holding the description under "tflite_spec".
void loadSpec(Container &container, const std::string &json) {
  // The ScriptedStream has no read limits, so the container loads the plain bytes of both entries
  // in one pass; the JSON under test is the payload of the second entry.
  ScriptedStream source(plainContainer({entry("tflite", "model"), entry("tflite_spec", json)}));
  container.load(source);
}

// One row of the mapping table: the description text and the six field values the stream
// constructor should leave behind.
struct MappingCase {
  const char *name;
  std::string json;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  TensorFormat inputFormat;
  DataType inputDataType;
  DataType outputDataType;
  ChannelOrder channelOrder;
};

// Lets gtest print a failing row by its name instead of dumping the struct.
std::ostream &operator<<(std::ostream &out, const MappingCase &c) { return out << c.name; }

class NetSpecMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(NetSpecMappingTest, ReadsTheDescription) {
  const MappingCase &c = GetParam();
  Container container;
  loadSpec(container, c.json);
  // Reads the whole stream, parses it into a fresh Document, then fills the two lists and the four
  // optional fields; on success the spec keeps that Document.
  const NetSpec spec(container, "tflite_spec");
  EXPECT_EQ(spec.inputs, c.inputs);
  EXPECT_EQ(spec.outputs, c.outputs);
  EXPECT_EQ(spec.inputFormat, c.inputFormat);
  EXPECT_EQ(spec.inputDataType, c.inputDataType);
  EXPECT_EQ(spec.outputDataType, c.outputDataType);
  EXPECT_EQ(spec.channelOrder, c.channelOrder);
  EXPECT_FALSE(spec.document.isNull());
}

// Both lists are non-empty, so every row built on this text passes the two size assertions in the
// constructor.
const std::string kLists = "\"inputs\":[\"in\"],\"outputs\":[\"out\"]";

MappingCase withKey(const char *name, const std::string &member, TensorFormat format, DataType input_type,
                    DataType output_type, ChannelOrder order) {
  // The member goes after the lists inside one object. For example, member "ch_order":"ORDER_RGB"
  // gives {"inputs":["in"],"outputs":["out"],"ch_order":"ORDER_RGB"}, with lists {in} and {out}.
  return MappingCase{name, "{" + kLists + "," + member + "}", {"in"}, {"out"}, format, input_type, output_type, order};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetSpecMappingTest,
    ::testing::Values(
        MappingCase{"OnlyLists", "{" + kLists + "}", {"in"}, {"out"}, TENSOR_OTHER, NONE, NONE, ORDER_NONE},
        MappingCase{"NamesKeepOrderAndRepeats",
                    "{\"outputs\":[\"o2\",\"o1\"],\"inputs\":[\"b\",\"a\",\"b\"],\"extra\":{\"x\":[1]}}",
                    {"b", "a", "b"}, {"o2", "o1"}, TENSOR_OTHER, NONE, NONE, ORDER_NONE},
        MappingCase{"Utf8Names", "{\"inputs\":[\"\\u00e9\"],\"outputs\":[\"\"]}", {"\xC3\xA9"}, {""},
                    TENSOR_OTHER, NONE, NONE, ORDER_NONE},
        withKey("FormatNCHW", "\"input_format\":\"NCHW\"", TENSOR_NCHW, NONE, NONE, ORDER_NONE),
        withKey("FormatNHWC", "\"input_format\":\"NHWC\"", TENSOR_NHWC, NONE, NONE, ORDER_NONE),
        withKey("FormatLowerCase", "\"input_format\":\"nhwc\"", TENSOR_OTHER, NONE, NONE, ORDER_NONE),
        withKey("FormatOther", "\"input_format\":\"OTHER\"", TENSOR_OTHER, NONE, NONE, ORDER_NONE),
        withKey("FormatNumber", "\"input_format\":1", TENSOR_OTHER, NONE, NONE, ORDER_NONE),
        withKey("FormatWithSuffix", "\"input_format\":\"NHWC \"", TENSOR_OTHER, NONE, NONE, ORDER_NONE),
        withKey("InputFixed8", "\"input_data_type\":\"FIXED_8\"", TENSOR_OTHER, FIXED_8, NONE, ORDER_NONE),
        withKey("InputFixed16", "\"input_data_type\":\"FIXED_16\"", TENSOR_OTHER, FIXED_16, NONE, ORDER_NONE),
        withKey("InputFloat16", "\"input_data_type\":\"FLOAT_16\"", TENSOR_OTHER, FLOAT_16, NONE, ORDER_NONE),
        withKey("InputFixed32", "\"input_data_type\":\"FIXED_32\"", TENSOR_OTHER, FIXED_32, NONE, ORDER_NONE),
        withKey("InputFloat32", "\"input_data_type\":\"FLOAT_32\"", TENSOR_OTHER, FLOAT_32, NONE, ORDER_NONE),
        withKey("InputNone", "\"input_data_type\":\"NONE\"", TENSOR_OTHER, NONE, NONE, ORDER_NONE),
        withKey("InputLowerCase", "\"input_data_type\":\"float_32\"", TENSOR_OTHER, NONE, NONE, ORDER_NONE),
        withKey("OutputFloat32", "\"output_data_type\":\"FLOAT_32\"", TENSOR_OTHER, NONE, FLOAT_32, ORDER_NONE),
        withKey("OutputFixed8", "\"output_data_type\":\"FIXED_8\"", TENSOR_OTHER, NONE, FIXED_8, ORDER_NONE),
        withKey("OutputBoolean", "\"output_data_type\":true", TENSOR_OTHER, NONE, NONE, ORDER_NONE),
        withKey("OrderBGR", "\"ch_order\":\"ORDER_BGR\"", TENSOR_OTHER, NONE, NONE, ORDER_BGR),
        withKey("OrderRGB", "\"ch_order\":\"ORDER_RGB\"", TENSOR_OTHER, NONE, NONE, ORDER_RGB),
        withKey("OrderNone", "\"ch_order\":\"ORDER_NONE\"", TENSOR_OTHER, NONE, NONE, ORDER_NONE),
        withKey("OrderArray", "\"ch_order\":[\"ORDER_RGB\"]", TENSOR_OTHER, NONE, NONE, ORDER_NONE),
        withKey("AllFour",
                "\"ch_order\":\"ORDER_BGR\",\"output_data_type\":\"FIXED_16\",\"input_data_type\":\"FLOAT_16\","
                "\"input_format\":\"NCHW\"",
                TENSOR_NCHW, FLOAT_16, FIXED_16, ORDER_BGR),
        withKey("DuplicateKeyFirstWins", "\"input_format\":\"NCHW\",\"input_format\":\"NHWC\"", TENSOR_NCHW,
                NONE, NONE, ORDER_NONE),
        withKey("DuplicateKeyFirstIsNoString", "\"input_format\":7,\"input_format\":\"NHWC\"", TENSOR_OTHER,
                NONE, NONE, ORDER_NONE)),
    [](const ::testing::TestParamInfo<MappingCase> &info) { return info.param.name; });

// The constructor hands the parser the full stream length plus an added terminator; this row
// expects that bytes after an embedded NUL cause no error and that the lists before the NUL are
// read.
TEST(NetSpecTest, NulInsideTheStreamEndsTheText) {
  Container container;
  loadSpec(container, "{" + kLists + "}" + std::string(1, '\0') + "garbage");
  const NetSpec spec(container, "tflite_spec");
  EXPECT_EQ(spec.inputs, std::vector<std::string>{"in"});
}

TEST(NetSpecTest, LongDescriptionsAreReadWhole) {
  std::string inputs;
  std::vector<std::string> expected;
  // The 3000 names make roughly 38,000 bytes of JSON, more than the 10240-byte read step, so
  // readAll needs four reads before the stream reports its end.
  for (int i = 0; i < 3000; ++i) {
    expected.push_back("input_" + std::to_string(i));
    inputs += (i ? ",\"" : "\"") + expected.back() + "\"";
  }
  Container container;
  loadSpec(container, "{\"inputs\":[" + inputs + "],\"outputs\":[\"o\"]}");
  const NetSpec spec(container, "tflite_spec");
  EXPECT_EQ(spec.inputs, expected);
}

// ------------------------------------------------------------ failure table

struct FailureCase {
  const char *name;
  std::string json;
  // The expected status code and the exact what() text; failsWith compares both.
  int code;
  std::string message;
};

std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.name; }

class NetSpecFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(NetSpecFailureTest, IsRefused) {
  const FailureCase &c = GetParam();
  Container container;
  loadSpec(container, c.json);
  // The lambda only builds the spec; the row passes when that throws with the listed code and
  // text.
  Exception e = captureException([&] { NetSpec spec(container, "tflite_spec"); });
  EXPECT_TRUE(failsWith(e, c.code, c.message));
}

const char kNoInputs[] = "Value::getValue(...): there is no data record with such name: inputs";

// The rows follow the constructor's order of checks: parse, root type, inputs fetched and asserted
// non-empty, then outputs, then each name's type. The empty-inputs row has no outputs key at all,
// yet it fails on the inputs assertion, which shows inputs are checked first. Element indexes in
// the messages count from zero, so ["i",3] reports element 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetSpecFailureTest,
    ::testing::Values(
        FailureCase{"EmptyStream", "", ZQ_STATUS_PARSE_ERROR,
                    "JSON parse error: The document is empty at offset 0 in JSON string: ."},
        FailureCase{"SyntaxError", "{\"inputs\":", ZQ_STATUS_PARSE_ERROR,
                    "JSON parse error: Invalid value at offset 10 in JSON string: {\"inputs\":."},
        FailureCase{"RootIsArray", "[\"inputs\"]", ZQ_STATUS_INVALID_OPERATION, "Value is not an object."},
        FailureCase{"RootIsScalar", "42", ZQ_STATUS_INVALID_ARGUMENT,
                    "Root element should be either object or array."},
        FailureCase{"InputsMissing", "{\"outputs\":[\"o\"]}", ZQ_STATUS_NO_DATA, kNoInputs},
        FailureCase{"OutputsMissing", "{\"inputs\":[\"i\"]}", ZQ_STATUS_NO_DATA,
                    "Value::getValue(...): there is no data record with such name: outputs"},
        FailureCase{"InputsIsString", "{\"inputs\":\"i\",\"outputs\":[\"o\"]}", ZQ_STATUS_PARSE_ERROR,
                    "Value::getValue(...): type of data record inputs is different from requested type. "
                    "Requested type: VALUE_ARRAY, data record type VALUE_STRING."},
        FailureCase{"OutputsIsObject", "{\"inputs\":[\"i\"],\"outputs\":{}}", ZQ_STATUS_PARSE_ERROR,
                    "Value::getValue(...): type of data record outputs is different from requested type. "
                    "Requested type: VALUE_ARRAY, data record type VALUE_OBJECT."},
        FailureCase{"InputsEmptyBeforeOutputsAreLooked", "{\"inputs\":[]}", ZQ_STATUS_ASSERTION,
                    "Assertion failed: inputs.size() != 0"},
        FailureCase{"OutputsEmpty", "{\"inputs\":[\"i\"],\"outputs\":[]}", ZQ_STATUS_ASSERTION,
                    "Assertion failed: outputs.size() != 0"},
        FailureCase{"InputIsNumber", "{\"inputs\":[\"i\",3],\"outputs\":[\"o\"]}", ZQ_STATUS_PARSE_ERROR,
                    "Element 1 of 'inputs' has type VALUE_INTEGER; tensor names must be of type VALUE_STRING."},
        FailureCase{"OutputIsNull", "{\"inputs\":[\"i\"],\"outputs\":[null]}", ZQ_STATUS_PARSE_ERROR,
                    "Element 0 of 'outputs' has type VALUE_NULL; tensor names must be of type VALUE_STRING."},
        FailureCase{"InputIsNestedList", "{\"inputs\":[[\"i\"]],\"outputs\":[\"o\"]}", ZQ_STATUS_PARSE_ERROR,
                    "Element 0 of 'inputs' has type VALUE_ARRAY; tensor names must be of type VALUE_STRING."}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

TEST(NetSpecTest, MissingKeyFailsInTheContainer) {
  Container container;
  loadSpec(container, "{" + kLists + "}");
  // An unknown key fails in openStream, before any parsing.
  Exception e = captureException([&] { NetSpec spec(container, "tflite_spec_variant"); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_INVALID_ARGUMENT, "Container doesn't have stream with requested key."));
}

TEST(NetSpecTest, SecondReadOfTheSameStreamFindsItConsumed) {
  Container container;
  loadSpec(container, "{" + kLists + "}");
  // The first spec reads the stream to its end.
  const NetSpec first(container, "tflite_spec");
  EXPECT_EQ(first.inputs.size(), 1u);
  // The expectation records that opening the same key again yields a stream with nothing left, so
  // the parser sees empty text and reports an empty document.
  Exception e = captureException([&] { NetSpec second(container, "tflite_spec"); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_PARSE_ERROR,
                        "JSON parse error: The document is empty at offset 0 in JSON string: ."));
}

TEST(NetSpecTest, FailedAssertionNamesTheConstructor) {
  Container container;
  loadSpec(container, "{\"inputs\":[]}");
  Exception e = captureException([&] { NetSpec spec(container, "tflite_spec"); });
  // The ZQ_ASSERT inside the stream constructor reports the constructor's name as its function.
  EXPECT_EQ(functionOf(e), "zq::NetSpec::NetSpec");
}

// --------------------------------------------------- other constructors

TEST(NetSpecTest, DefaultsAndListConstructor) {
  // The default constructor sets the four enums to their none values and creates no Document.
  const NetSpec empty;
  EXPECT_TRUE(empty.inputs.empty());
  EXPECT_TRUE(empty.outputs.empty());
  EXPECT_EQ(empty.inputFormat, TENSOR_OTHER);
  EXPECT_EQ(empty.inputDataType, NONE);
  EXPECT_EQ(empty.outputDataType, NONE);
  EXPECT_EQ(empty.channelOrder, ORDER_NONE);
  EXPECT_TRUE(empty.document.isNull());

  // The list constructor copies names and enums as given and parses nothing, so it has no
  // Document; unlike the stream constructor, it accepts an empty output list.
  const NetSpec listed({"a", "b"}, {}, TENSOR_NHWC, FLOAT_32, FIXED_8, ORDER_RGB);
  EXPECT_EQ(listed.inputs, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(listed.outputs.empty());
  EXPECT_EQ(listed.inputFormat, TENSOR_NHWC);
  EXPECT_EQ(listed.inputDataType, FLOAT_32);
  EXPECT_EQ(listed.outputDataType, FIXED_8);
  EXPECT_EQ(listed.channelOrder, ORDER_RGB);
  EXPECT_TRUE(listed.document.isNull());
}

TEST(NetSpecTest, MoveAssignmentTakesTheDocumentAlong) {
  Container container;
  loadSpec(container, "{" + kLists + ",\"ch_order\":\"ORDER_RGB\"}");
  NetSpec target;
  {
    NetSpec source(container, "tflite_spec");
    Document *p_document = source.document.get();
    // Move assignment shares the source's Document into the target and then resets the source's
    // pointer, so the object is handed over, not duplicated.
    target = std::move(source);
    EXPECT_EQ(target.document.get(), p_document);
    EXPECT_TRUE(source.document.isNull());
  }
  // The source is gone at the end of the block, so the target is the Document's only holder.
  EXPECT_EQ(target.document.useCount(), 1);
  EXPECT_EQ(target.inputs, std::vector<std::string>{"in"});
  EXPECT_EQ(target.channelOrder, ORDER_RGB);
  // The document is alive and readable through the NetSpec.
  EXPECT_EQ(target.document->root().getValue("inputs", VALUE_ARRAY).size(), 1u);
  // Self-move returns at the this == &other check, leaving the Document and its count untouched.
  target = std::move(target);
  EXPECT_EQ(target.document.useCount(), 1);
}

}  // namespace
}  // namespace zq
