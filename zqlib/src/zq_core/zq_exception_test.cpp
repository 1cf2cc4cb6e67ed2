/*
 * Tests pin statusName's table ends, the description form chosen by which location is given, the
 * cut points of both texts, chaining of an inner description, copying, what a std::exception
 * handler sees, the ZQ_ASSERT message and QualifiedName on typical compiler signatures. The cut
 * points 1023 and 4095 are one less than the message and description capacities, leaving room for
 * the NUL.
 */
#include "zq_core/zq_exception.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zq {
namespace {

// 29 is the last named code; INT32_MIN exercises the range check at the far negative end.
TEST(StatusName, NamesKnownCodesAndUnknownOthers) {
  EXPECT_STREQ(statusName(0), "ZQ_STATUS_OK");
  EXPECT_STREQ(statusName(4), "ZQ_STATUS_NULL");
  EXPECT_STREQ(statusName(18), "ZQ_STATUS_OUT_OF_MEMORY");
  EXPECT_STREQ(statusName(29), "ZQ_STATUS_SYSTEM_ERROR");
  EXPECT_STREQ(statusName(30), "UNKNOWN");
  EXPECT_STREQ(statusName(-1), "UNKNOWN");
  EXPECT_STREQ(statusName(INT32_MIN), "UNKNOWN");
}

struct DescriptionCase {
  const char *function;
  const char *file;
  int32_t code;
  const char *expected;
};

class ExceptionDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(ExceptionDescription, ChoosesFormatByLocation) {
  const DescriptionCase c = GetParam();
  Exception e(nullptr, c.code, c.function, c.file, 42, "m");
  EXPECT_STREQ(e.what(), "m");
  EXPECT_EQ(e.code(), c.code);
  EXPECT_STREQ(e.description(), c.expected);
}

// The last case shows that empty strings still count as a given function and file, and that code
// 30, one past the table, is named UNKNOWN.
INSTANTIATE_TEST_SUITE_P(
    Formats, ExceptionDescription,
    ::testing::Values(
        DescriptionCase{"f", "a.cpp", 4, "Exception ZQ_STATUS_NULL (code 4) in function f, file a.cpp line 42, message m\n"},
        DescriptionCase{"f", nullptr, 10, "Exception ZQ_STATUS_ALREADY (code 10) in function f, message: m\n"},
        DescriptionCase{nullptr, "a.cpp", 5, "Exception ZQ_STATUS_OUT_OF_RANGE (code 5) in file a.cpp line 42, message: m\n"},
        DescriptionCase{nullptr, nullptr, -1, "Exception UNKNOWN (code -1) in unspecified location, message: m\n"},
        DescriptionCase{"", "", 30, "Exception UNKNOWN (code 30) in function , file  line 42, message m\n"}));

TEST(Exception, NullFormatGivesDefaultMessage) {
  Exception e(nullptr, ZQ_STATUS_NULL, nullptr, nullptr, 0, nullptr);
  EXPECT_STREQ(e.what(), "Exception ZQ_STATUS_NULL (code 4)");
  EXPECT_STREQ(e.description(),
               "Exception ZQ_STATUS_NULL (code 4) in unspecified location, message: "
               "Exception ZQ_STATUS_NULL (code 4)\n");
}

TEST(Exception, FormatsArguments) {
  Exception e(nullptr, ZQ_STATUS_OUT_OF_MEMORY, "g", nullptr, 0, "Failed to allocate %llu bytes",
              4096ull);
  EXPECT_STREQ(e.what(), "Failed to allocate 4096 bytes");
}

TEST(Exception, LongMessageIsCutAt1023) {
  std::string text(2000, 'x');
  Exception e(nullptr, 6, nullptr, nullptr, 0, "%s", text.c_str());
  EXPECT_EQ(std::string(e.what()), std::string(1023, 'x'));
}

// A 5000-character function name overflows the description, so the trailing line feed is among
// what is cut; rfind with position 0 tests for a prefix.
TEST(Exception, LongDescriptionIsCutAt4095WithoutLineFeed) {
  std::string function(5000, 'f');
  Exception e(nullptr, 6, function.c_str(), nullptr, 0, "m");
  std::string description = e.description();
  ASSERT_EQ(description.size(), 4095u);
  EXPECT_NE(description.back(), '\n');
  EXPECT_EQ(description.rfind("Exception ZQ_STATUS_INVALID_ARGUMENT (code 6) in function fff", 0), 0u);
}

TEST(Exception, ChainingAppendsInnerDescription) {
  Exception inner(nullptr, ZQ_STATUS_OUT_OF_MEMORY, "zq::BaseAllocator::alloc_", "alloc.cpp", 7,
                  "Failed to allocate %llu bytes", 4096ull);
  // The outer exception reuses the inner code and message, and its description holds its own line
  // before the inner one.
  Exception outer(&inner, inner.code(), "zq::Tensor::reuse", "tensor.cpp", 9, "%s", inner.what());
  EXPECT_EQ(outer.code(), 18);
  EXPECT_STREQ(outer.what(), "Failed to allocate 4096 bytes");
  EXPECT_EQ(std::string(outer.description()),
            "Exception ZQ_STATUS_OUT_OF_MEMORY (code 18) in function zq::Tensor::reuse, file "
            "tensor.cpp line 9, message Failed to allocate 4096 bytes\n"
            "Exception ZQ_STATUS_OUT_OF_MEMORY (code 18) in function zq::BaseAllocator::alloc_, "
            "file alloc.cpp line 7, message Failed to allocate 4096 bytes\n");
}

// The outer line takes just over 1000 characters, so only the first 4095 minus its length of the
// inner description is appended, ending exactly at the cap.
TEST(Exception, ChainingAppendsOnlyWhatFits) {
  std::string long_function(4000, 'i');
  Exception inner(nullptr, 2, long_function.c_str(), nullptr, 0, "inner");
  std::string outer_function(1000, 'o');
  Exception outer(&inner, 2, outer_function.c_str(), nullptr, 0, "outer");
  std::string description = outer.description();
  EXPECT_EQ(description.size(), 4095u);
  std::string own = "Exception ZQ_STATUS_ASSERTION (code 2) in function " + outer_function +
                    ", message: outer\n";
  EXPECT_EQ(description.substr(0, own.size()), own);
  EXPECT_EQ(description.substr(own.size()), std::string(inner.description()).substr(0, 4095 - own.size()));
}

TEST(Exception, CopyKeepsBothTexts) {
  Exception e(nullptr, 12, "f", "x.cpp", 3, "boom %d", 5);
  Exception copy = e;
  EXPECT_EQ(copy.code(), 12);
  EXPECT_STREQ(copy.what(), "boom 5");
  EXPECT_STREQ(copy.description(), e.description());
}

// Caught as std::exception, what() gives only the short message, not the description.
TEST(Exception, StdHandlerSeesShortMessageOnly) {
  try {
    ZQ_THROW(ZQ_STATUS_NULL, "Null pointer of p_data.");
  } catch (const std::exception &e) {
    EXPECT_STREQ(e.what(), "Null pointer of p_data.");
  }
}

// ZQ_ASSERT throws when the condition is false, quoting its text; the string literal is always
// true, so it adds words to the text without changing the result.
int checkedDivide(int a, int b) {
  ZQ_ASSERT(b != 0 && "divisor");
  return a / b;
}

TEST(Assert, ThrowsWithConditionTextAndFunction) {
  EXPECT_EQ(checkedDivide(6, 3), 2);
  try {
    checkedDivide(1, 0);
    FAIL() << "no exception";
  } catch (const Exception &e) {
    EXPECT_EQ(e.code(), ZQ_STATUS_ASSERTION);
    EXPECT_STREQ(e.what(), "Assertion failed: b != 0 && \"divisor\"");
    // Only the tail is matched because the namespaces in front of checkedDivide depend on how the
    // compiler spells them in its pretty signature.
    EXPECT_NE(std::string(e.description()).find("::checkedDivide, file "),
              std::string::npos)
        << e.description();
  }
}

struct NameCase {
  const char *pretty;
  const char *name;
};

class QualifiedNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(QualifiedNameTest, StripsReturnTypeAndParameters) {
  EXPECT_STREQ(detail::QualifiedName(GetParam().pretty).text, GetParam().name);
}

// The constructor has no return type, so no space precedes the name and it starts at 0; operator[]
// keeps its brackets because only "()" after operator is skipped; the [with ...] suffix lies after
// the parameter list and is never scanned.
INSTANTIATE_TEST_SUITE_P(
    Signatures, QualifiedNameTest,
    ::testing::Values(
        NameCase{"void zq::Tensor::reuse(const zq::TensorLayout&, const DeviceContext&)", "zq::Tensor::reuse"},
        NameCase{"zq::TensorLayout::TensorLayout(zq::DataType, zq::TensorFormat)", "zq::TensorLayout::TensorLayout"},
        NameCase{"int& zq::TensorSize::operator[](size_t)", "zq::TensorSize::operator[]"},
        NameCase{"void zq::StaticVector<T, N>::pushBack(const T&) [with T = int; long unsigned int N = 4]",
                 "zq::StaticVector<T, N>::pushBack"},
        NameCase{"bool Foo::operator()(int) const", "Foo::operator()"},
        NameCase{"std::shared_ptr<zq::INetBackend> createNetBackendTFlite()", "createNetBackendTFlite"},
        NameCase{"void* operator new(size_t)", "operator new"}));

}  // namespace
}  // namespace zq
