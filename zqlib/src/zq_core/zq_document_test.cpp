// Document, Builder and Value: the counting rules and refusals, name and
// string limits, the name cache, lookups by name, arena growth and the
// typed accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zq_core/zq_document.h"
#include "zq_serial_test_util.h"

namespace zq {
namespace {

using test::captureException;
using test::failsWith;
using test::functionOf;

// Type codes 0 through 6 map to the names in this order. Every other int, negative or past the
// end, gets the same fallback text.
TEST(ValueTypeNameTest, NamesEveryTypeAndUnknownValues) {
  const char *const names[] = {"VALUE_NULL",     "VALUE_OBJECT",  "VALUE_ARRAY", "VALUE_INTEGER",
                               "VALUE_FLOATING", "VALUE_BOOLEAN", "VALUE_STRING"};
  for (int type = 0; type < 7; ++type) EXPECT_STREQ(valueTypeName(type), names[type]);
  for (int type : {-1, 7, 1000}) EXPECT_STREQ(valueTypeName(type), "UNKNOWN ValueType");
}

// A default-constructed Document has no tree, so root() throws UNINITIALIZED, and the exception
// records zq::Document::root as its function.
TEST(DocumentTest, RootBeforeBuildFails) {
  Document document;
  Exception e = captureException([&] { document.root(); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_UNINITIALIZED, "Document was not initialized. Call build(...) function first"));
  EXPECT_EQ(functionOf(e), "zq::Document::root");
}

// From the names table, 0 and 3 through 6 are the scalar types, and 9 is no type at all. Only
// object and array are accepted as roots, and each refusal comes from zq::Document::build.
TEST(DocumentTest, BuildRefusesScalarRoots) {
  Document document;
  for (int type : {0, 3, 4, 5, 6, 9}) {
    Exception e = captureException([&] { document.build(type); });
    EXPECT_TRUE(failsWith(e, ZQ_STATUS_INVALID_ARGUMENT, "Root element should be either object or array.")) << type;
    EXPECT_EQ(functionOf(e), "zq::Document::build");
  }
}

// The document counts the Builders and Values that refer to it. While any Builder lives, both
// build and root throw OPERATION_ERROR with the live count in the message. While any Value lives,
// build is refused the same way.
TEST(DocumentTest, BuildAndRootRespectTheCounts) {
  Document document;
  {
    Builder root = document.build(VALUE_OBJECT);
    // A copied Builder is counted separately, so there are two here. The count drops back to zero
    // when both leave the block.
    Builder copy(root);
    EXPECT_EQ(document.builderCount(), 2u);
    Exception e = captureException([&] { document.build(VALUE_ARRAY); });
    EXPECT_TRUE(failsWith(e, ZQ_STATUS_OPERATION_ERROR,
                          "Document is already under construction. 2 instances of Builder objects refer it."));
    e = captureException([&] { document.root(); });
    EXPECT_TRUE(failsWith(e, ZQ_STATUS_OPERATION_ERROR,
                          "Document is under construction. 2 instances of Builder objects refer it."));
  }
  EXPECT_EQ(document.builderCount(), 0u);
  Value first = document.root();
  Value second = first;
  // A default Value refers to no document, so assigning second into it adds the third view to this
  // document.
  Value third;
  third = second;
  EXPECT_EQ(document.viewerCount(), 3u);
  Exception e = captureException([&] { document.build(VALUE_OBJECT); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_OPERATION_ERROR,
                        "Document is currently viewed. 3 instances of Value objects refer it."));
}

// A Value counts only toward the document it currently views. Assignment releases the old document
// before joining the new one, and destruction releases whatever it still views.
TEST(DocumentTest, ValueCountingFollowsCopiesAssignmentsAndDestruction) {
  Document a;
  Document b;
  a.build(VALUE_OBJECT);
  b.build(VALUE_ARRAY);
  Value invalid;
  EXPECT_FALSE(invalid.isValid());
  EXPECT_EQ(a.viewerCount(), 0u) << "a default view counts nowhere";
  {
    Value view = a.root();
    EXPECT_EQ(a.viewerCount(), 1u);
    view = b.root();  // moves its count from a to b
    EXPECT_EQ(a.viewerCount(), 0u);
    EXPECT_EQ(b.viewerCount(), 1u);
    view = view;  // self-assignment keeps the count
    EXPECT_EQ(b.viewerCount(), 1u);
    // Assigning an invalid Value drops b's count without joining any document.
    view = invalid;
    EXPECT_EQ(b.viewerCount(), 0u);
    Value copy(invalid);
    EXPECT_FALSE(copy.isValid());
  }
  EXPECT_EQ(a.viewerCount(), 0u);
  EXPECT_EQ(b.viewerCount(), 0u);
  // The build succeeds only because every view went out of scope, leaving the viewer count at
  // zero.
  a.build(VALUE_ARRAY);  // nothing refers to it any more
}

// A second build with no live Builders or Values discards the old object tree entirely. Only the
// array and its one boolean remain.
TEST(DocumentTest, RebuildReplacesTheTree) {
  Document document;
  {
    Builder root = document.build(VALUE_OBJECT);
    root.addInteger("old", 1);
  }
  {
    Builder root = document.build(VALUE_ARRAY);
    root.addBoolean(nullptr, true);
  }
  Value root = document.root();
  EXPECT_EQ(root.type(), VALUE_ARRAY);
  EXPECT_EQ(root.size(), 1u);
  EXPECT_TRUE(root.firstValue().getBoolean());
}

// The arena starts with a 512-byte name cache, and the root record follows it, so a fresh tree
// uses 560 bytes. Each record then adds 48, and names and strings take their bytes plus the NUL,
// padded to a multiple of 8. The object and its integer add two records and 9 name bytes padded to
// 16.
TEST(DocumentTest, RecordsAre44BytesRoundedTo48AfterTheCacheAndRoot) {
  Document document;
  {
    Builder root = document.build(VALUE_ARRAY);
    EXPECT_EQ(document.usedSize(), 512u + 48u);
    root.addNull(nullptr);
    EXPECT_EQ(document.usedSize(), 512u + 48u + 48u);
    Builder object = root.addObject(nullptr);
    object.addInteger("abcdefgh", 5);  // 9 name bytes round to 16
    EXPECT_EQ(document.usedSize(), 512u + 4 * 48u + 16u);
    // The name "abcdefgh" is already in the cache, so only the 48-byte record and "xyz" plus its
    // NUL (4 bytes, padded to 8) are added.
    object.addString("abcdefgh", "xyz", 3);  // cached name; 4 string bytes round to 8
    EXPECT_EQ(document.usedSize(), 512u + 5 * 48u + 16u + 8u);
  }
  EXPECT_GE(document.capacity(), document.usedSize());
}

TEST(DocumentTest, ArenaGrowsByHalfOfWhatIsNeeded) {
  Document document;
  Builder root = document.build(VALUE_ARRAY);
  EXPECT_EQ(document.capacity(), 560u + 280u);
  uint64_t reallocations = 0;
  uint64_t capacity = document.capacity();
  for (int i = 0; i < 100000; ++i) {
    root.addInteger(nullptr, i);
    if (document.capacity() != capacity) {
      ++reallocations;
      capacity = document.capacity();
    }
  }
  EXPECT_LT(reallocations, 40u) << "growth is geometric";
}

// Covers both int64 extremes, an exact double, and a multibyte UTF-8 string, and checks that each
// reads back bit for bit through the typed accessors.
TEST(DocumentTest, ValuesKeepTheirTypesAndBits) {
  Document document;
  {
    Builder root = document.build(VALUE_OBJECT);
    root.addNull("null");
    root.addBoolean("true", true);
    root.addBoolean("false", false);
    root.addInteger("min", INT64_MIN);
    root.addInteger("max", INT64_MAX);
    root.addFloating("pi", 3.141592653589793);
    // The 100 is only an upper limit, so the string is stored up to its NUL.
    root.addString("text", "h\xC3\xA9llo", 100);
    root.addObject("empty object");
    root.addArray("empty array");
  }
  const Value root = document.root();
  EXPECT_EQ(root.size(), 9u);
  EXPECT_EQ(root.getValue("null", VALUE_NULL).type(), VALUE_NULL);
  EXPECT_TRUE(root.getValue("true", VALUE_BOOLEAN).getBoolean());
  EXPECT_FALSE(root.getValue("false", VALUE_BOOLEAN).getBoolean());
  EXPECT_EQ(root.getValue("min", VALUE_INTEGER).getInteger(), INT64_MIN);
  EXPECT_EQ(root.getValue("max", VALUE_INTEGER).getInteger(), INT64_MAX);
  EXPECT_EQ(root.getValue("pi", VALUE_FLOATING).getFloating(), 3.141592653589793);
  const Value text = root.getValue("text", VALUE_STRING);
  EXPECT_STREQ(text.getString(), "h\xC3\xA9llo");
  // A string's size is its byte count: the accented character takes two bytes, giving 6 rather
  // than 5.
  EXPECT_EQ(text.size(), 6u);
  EXPECT_STREQ(text.name(), "text");
  for (const char *name : {"empty object", "empty array"}) {
    // getValue must be told the record's type, so the expected type is picked per name.
    const Value empty = root.getValue(name, std::strcmp(name, "empty array") == 0 ? VALUE_ARRAY : VALUE_OBJECT);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_FALSE(empty.firstValue().isValid());
  }
  EXPECT_EQ(root.name(), nullptr) << "the root is unnamed";
}

// An object may hold several children with the same name. Lookup returns the first one added,
// while iteration with firstValue/nextValue visits every child in insertion order until it reaches
// an invalid Value.
TEST(DocumentTest, ChildrenKeepTheirOrderAndDuplicateNamesFindTheFirst) {
  Document document;
  {
    Builder root = document.build(VALUE_OBJECT);
    root.addInteger("x", 1);
    root.addInteger("y", 2);
    root.addInteger("x", 3);
    Builder list = root.addArray("list");
    for (int i = 0; i < 5; ++i) list.addInteger(nullptr, i * 10);
  }
  const Value root = document.root();
  EXPECT_EQ(root.getValue("x", VALUE_INTEGER).getInteger(), 1);
  std::vector<int64_t> order;
  for (Value child = root.firstValue(); child.isValid(); child = child.nextValue()) {
    if (child.type() == VALUE_INTEGER) order.push_back(child.getInteger());
  }
  EXPECT_EQ(order, (std::vector<int64_t>{1, 2, 3}));
  const Value list = root.getValue("list", VALUE_ARRAY);
  EXPECT_EQ(list.size(), 5u);
  int64_t expected = 0;
  for (Value item = list.firstValue(); item.isValid(); item = item.nextValue()) {
    EXPECT_EQ(item.name(), nullptr);
    EXPECT_EQ(item.getInteger(), expected);
    expected += 10;
  }
  // Five items stepping by 10 leave expected at 50, which proves the loop saw every item.
  EXPECT_EQ(expected, 50);
}

TEST(DocumentTest, LookupComparesNamesWhenHashesCollide) {
  // "Aa" and "BB" have the same hash (65 * 31 + 97 == 66 * 31 + 66).
  Document document;
  {
    Builder root = document.build(VALUE_OBJECT);
    root.addInteger("Aa", 1);
    root.addInteger("BB", 2);
    root.addInteger("\xFF\x80", 3);  // bytes above 0x7F hash as negative values
  }
  const Value root = document.root();
  EXPECT_EQ(root.getValue("BB", VALUE_INTEGER).getInteger(), 2);
  EXPECT_EQ(root.getValue("Aa", VALUE_INTEGER).getInteger(), 1);
  EXPECT_EQ(root.getValue("\xFF\x80", VALUE_INTEGER).getInteger(), 3);
  Value out;
  // A miss returns false instead of throwing.
  EXPECT_FALSE(root.tryGetValue("Ab", out));
  EXPECT_FALSE(out.isValid()) << "left unchanged";
}

// On a miss, tryGetValue leaves out holding its earlier value; on a hit, it overwrites it.
TEST(DocumentTest, TryGetValueAssignsOnlyWhenFound) {
  Document document;
  {
    Builder root = document.build(VALUE_OBJECT);
    root.addInteger("a", 7);
    root.addString("b", "s", 1);
  }
  const Value root = document.root();
  Value out = root.getValue("b", VALUE_STRING);
  EXPECT_FALSE(root.tryGetValue("missing", out));
  EXPECT_STREQ(out.getString(), "s");
  EXPECT_TRUE(root.tryGetValue("a", out));
  EXPECT_EQ(out.getInteger(), 7);
}

// The first 32 distinct names go into the cache. Each later use of a cached name adds only its
// 48-byte record, while a name seen after the cache is full stores its 8 bytes again on every add.
TEST(DocumentTest, NameCacheStoresTheFirst32DistinctNamesOnce) {
  Document document;
  Builder root = document.build(VALUE_ARRAY);
  Builder object = root.addObject(nullptr);
  auto name = [](int i) { return "name" + std::to_string(100 + i); };  // 7 bytes + NUL: 8
  for (int i = 0; i < 32; ++i) object.addNull(name(i).c_str());
  const uint64_t after_first_use = document.usedSize();
  for (int i = 0; i < 32; ++i) object.addNull(name(i).c_str());
  EXPECT_EQ(document.usedSize() - after_first_use, 32u * 48u) << "only records added";
  const uint64_t before = document.usedSize();
  object.addNull(name(32).c_str());
  object.addNull(name(32).c_str());
  EXPECT_EQ(document.usedSize() - before, 2u * (48u + 8u)) << "the 33rd name is stored every time";
}

// The limits are 1 to 4095 bytes, not counting the NUL. A 4096-byte name throws CAPACITY_EXCEEDED
// from zq::Document::_addName, and an empty name throws with the NULL status.
TEST(DocumentTest, NamesFrom1To4095BytesAreAccepted) {
  Document document;
  Builder root = document.build(VALUE_OBJECT);
  const std::string longest(4095, 'n');
  root.addInteger(longest.c_str(), 1);
  root.addInteger("z", 2);
  const std::string too_long(4096, 'n');
  Exception e = captureException([&] { root.addInteger(too_long.c_str(), 3); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_CAPACITY_EXCEEDED, "Value name is too long."));
  EXPECT_EQ(functionOf(e), "zq::Document::_addName");
  e = captureException([&] { root.addInteger("", 3); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NULL, "Value name is empty."));
}

// Lookup applies the same 4095-byte limit on its own side, in zq::Value::_findValue, and rejects a
// null name as well.
TEST(DocumentTest, LookupNameLimits) {
  Document document;
  {
    Builder root = document.build(VALUE_OBJECT);
    root.addInteger(std::string(4095, 'n').c_str(), 1);
  }
  const Value root = document.root();
  EXPECT_EQ(root.getValue(std::string(4095, 'n').c_str(), VALUE_INTEGER).getInteger(), 1);
  Exception e = captureException([&] { root.getValue(std::string(4096, 'n').c_str(), VALUE_INTEGER); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_CAPACITY_EXCEEDED, "String 'p_name' is too long."));
  EXPECT_EQ(functionOf(e), "zq::Value::_findValue");
  e = captureException([&] { root.getValue(nullptr, VALUE_INTEGER); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NULL, "Parameter 'p_name' is NULL"));
}

// The length argument caps the stored bytes. A string equal to the cap passes, while a longer one
// throws instead of being truncated. Only bytes before the first NUL count, so "ab\0cd" passes
// under 5, and UINT64_MAX imposes no cap.
TEST(DocumentTest, StringLengthLimit) {
  Document document;
  Builder root = document.build(VALUE_ARRAY);
  root.addString(nullptr, "abc", 3);
  Exception e = captureException([&] { root.addString(nullptr, "abcd", 3); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_CAPACITY_EXCEEDED, "String 'p_value' is too long."));
  EXPECT_EQ(functionOf(e), "zq::Builder::addString");
  e = captureException([&] { root.addString(nullptr, nullptr, 3); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NULL, "String 'p_value' is null."));
  root.addString(nullptr, "ab\0cd", 5);  // stored up to the NUL
  root.addString(nullptr, "", 0);
  root.addString(nullptr, "unbounded", UINT64_MAX);
}

// The stored size stops at the first NUL whatever length was passed, and an empty string is stored
// with size 0.
TEST(DocumentTest, StringsAreStoredUpToTheirFirstNul) {
  Document document;
  {
    Builder root = document.build(VALUE_ARRAY);
    root.addString(nullptr, "ab\0cd", 5);
    root.addString(nullptr, "", 0);
  }
  const Value first = document.root().firstValue();
  EXPECT_STREQ(first.getString(), "ab");
  EXPECT_EQ(first.size(), 2u);
  const Value second = first.nextValue();
  EXPECT_STREQ(second.getString(), "");
  EXPECT_EQ(second.size(), 0u);
  EXPECT_FALSE(second.nextValue().isValid());
}

// Object children must be named and array children must not be. The check runs in
// zq::Builder::_addRecord before anything is allocated, so a refused addObject leaves usedSize
// unchanged.
TEST(DocumentTest, MisplacedItemsAreRefused) {
  Document document;
  Builder object = document.build(VALUE_OBJECT);
  Exception e = captureException([&] { object.addInteger(nullptr, 1); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NULL, "An attempt to add unnamed item to an object."));
  EXPECT_EQ(functionOf(e), "zq::Builder::_addRecord");
  Builder array = object.addArray("a");
  e = captureException([&] { array.addInteger("named", 1); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NULL, "An attempt to add named item to an array."));
  const uint64_t used = document.usedSize();
  EXPECT_THROW(array.addObject("named"), Exception);
  EXPECT_EQ(document.usedSize(), used) << "a refused add changes nothing";
}

// The Builder constructor rejects a null document or a zero offset with the NULL status, and
// rejects a scalar record with INVALID_ARGUMENT. Offsets 8 (inside the name cache), 600 (inside
// the record at 560, which ends at 608) and 2^40 (past the arena) are out of range.
TEST(DocumentTest, BuilderConstructorChecks) {
  Document document;
  Exception e = captureException([&] { Builder b(nullptr, 512); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NULL, "Parameter 'p_document' is NULL"));
  EXPECT_EQ(functionOf(e), "zq::Builder::Builder");
  e = captureException([&] { Builder b(&document, 0); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NULL, "Parameter 'offset' is NULL"));
  {
    Builder root = document.build(VALUE_ARRAY);
    root.addInteger(nullptr, 1);  // the record at 560
    e = captureException([&] { Builder b(&document, 560); });
    EXPECT_TRUE(failsWith(e, ZQ_STATUS_INVALID_ARGUMENT, "Builder should be bound to object or array record."));
    for (uint64_t offset : {uint64_t{8}, uint64_t{600}, uint64_t{1} << 40}) {
      e = captureException([&] { Builder b(&document, offset); });
      EXPECT_EQ(e.code(), ZQ_STATUS_OUT_OF_RANGE) << offset;
    }
    // Binding directly to the root's offset 512 is allowed and counts as a second Builder.
    Builder again(&document, 512);
    EXPECT_EQ(document.builderCount(), 2u);
  }
  EXPECT_EQ(document.builderCount(), 0u);
}

// Before build there is no tree, so even 512 is out of range. After build, 512 is the root, while
// 513 is not a record start.
TEST(DocumentTest, ValueConstructorChecks) {
  Document document;
  Exception e = captureException([&] { Value v(nullptr, 512); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NULL, "Value::Value(...): 'p_document' is NULL"));
  EXPECT_EQ(functionOf(e), "zq::Value::Value");
  e = captureException([&] { Value v(&document, 512); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OUT_OF_RANGE) << "no tree yet";
  document.build(VALUE_OBJECT);
  Value root(&document, 512);
  EXPECT_EQ(root.type(), VALUE_OBJECT);
  e = captureException([&] { Value v(&document, 513); });
  EXPECT_EQ(e.code(), ZQ_STATUS_OUT_OF_RANGE);
  // Only the successfully constructed root is counted; the throwing constructions leave the count
  // alone.
  EXPECT_EQ(document.viewerCount(), 1u) << "failed constructions count nowhere";
}

// A missing name gives NO_DATA, and a type mismatch gives PARSE_ERROR naming both types. getValue
// on an array is INVALID_OPERATION, and a default Value is UNINITIALIZED for nextValue and
// tryGetValue. firstValue on a default Value returns an invalid Value instead of throwing.
TEST(DocumentTest, LookupFailures) {
  Document document;
  {
    Builder root = document.build(VALUE_OBJECT);
    root.addString("name", "value", 5);
    root.addArray("list").addInteger(nullptr, 1);
  }
  const Value root = document.root();
  Exception e = captureException([&] { root.getValue("missing", VALUE_STRING); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_NO_DATA, "Value::getValue(...): there is no data record with such name: missing"));
  EXPECT_EQ(functionOf(e), "zq::Value::getValue");
  e = captureException([&] { root.getValue("name", VALUE_ARRAY); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_PARSE_ERROR,
                        "Value::getValue(...): type of data record name is different from requested type. "
                        "Requested type: VALUE_ARRAY, data record type VALUE_STRING."));
  const Value list = root.getValue("list", VALUE_ARRAY);
  e = captureException([&] { list.getValue("x", VALUE_INTEGER); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_INVALID_OPERATION, "Value is not an object."));
  const Value invalid;
  e = captureException([&] { invalid.nextValue(); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_UNINITIALIZED, "Value is not initialized."));
  EXPECT_EQ(functionOf(e), "zq::Value::nextValue");
  Value out;
  e = captureException([&] { invalid.tryGetValue("x", out); });
  EXPECT_TRUE(failsWith(e, ZQ_STATUS_UNINITIALIZED, "Value is not initialized."));
  EXPECT_FALSE(invalid.firstValue().isValid());
}

TEST(DocumentTest, TypedAccessorsRefuseOtherTypes) {
  Document document;
  {
    Builder root = document.build(VALUE_ARRAY);
    // 560 is exactly where this record sits, after the 512-byte cache and the 48-byte root.
    root.addInteger(nullptr, 560);  // an integer that looks like a record offset
  }
  const Value integer = document.root().firstValue();
  // The integer payload is never read as a child offset.
  EXPECT_FALSE(integer.firstValue().isValid()) << "a scalar has no children";
  EXPECT_EQ(captureException([&] { integer.getString(); }).code(), ZQ_STATUS_INVALID_OPERATION);
  EXPECT_EQ(captureException([&] { integer.getFloating(); }).code(), ZQ_STATUS_INVALID_OPERATION);
  EXPECT_EQ(captureException([&] { integer.getBoolean(); }).code(), ZQ_STATUS_INVALID_OPERATION);
  EXPECT_EQ(integer.getInteger(), 560);
  // An invalid Value fails the type check with UNINITIALIZED rather than INVALID_OPERATION.
  EXPECT_EQ(captureException([] { Value().getInteger(); }).code(), ZQ_STATUS_UNINITIALIZED);
}

// Builds 100000 nested arrays and walks them with a plain loop. This relies on neither building
// nor reading recursing per level.
TEST(DocumentTest, DeepNestingNeedsNoRecursion) {
  constexpr int kDepth = 100000;
  Document document;
  {
    // The vector keeps every level's Builder alive while its child is added. Emptying it returns
    // the builder count to zero so that root() is allowed.
    std::vector<Builder> stack;
    stack.push_back(document.build(VALUE_ARRAY));
    for (int i = 1; i < kDepth; ++i) stack.push_back(stack.back().addArray(nullptr));
    stack.back().addInteger(nullptr, 42);
    while (!stack.empty()) stack.pop_back();
  }
  int depth = 0;
  Value view = document.root();
  while (view.type() == VALUE_ARRAY) {
    ++depth;
    view = view.firstValue();
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(view.getInteger(), 42);
}

}  // namespace
}  // namespace zq
