/*
 * Holds a tree of objects, arrays and scalar values in one growable byte arena, with records
 * linking to one another by offset rather than by pointer. build resets the arena, reserves a name
 * cache at its start and places the root record after it. Builders then append child records, each
 * linked from its parent's first-child and last-child fields and its previous sibling's next
 * field. Value copies a record's fields when it is constructed. The Document counts live Builders
 * and Values: build refuses while either exists, and root refuses while a Builder exists, so
 * reading and building never overlap while the arena is rewritten or moved. Offset 0 stands for
 * "none", because the name cache starts there.
 */
#include "zq_core/zq_document.h"

#include <cstring>
#include <limits>

#include "zq_core/zq_exception.h"

namespace zq {

namespace {

const char kSourcePath[] = "zqlib/src/zq_core/zq_document";

// Errors report the fixed kSourcePath rather than __FILE__, so the path in messages does not
// depend on where the code is built.
#define ZQ_DOCUMENT_THROW(function, code, ...) \
  throw ::zq::Exception(nullptr, (code), (function), kSourcePath, __LINE__, __VA_ARGS__)

// Layout of a record: fields unaligned, little-endian, in this order.
constexpr uint64_t kTypeField = 0;        // 2 bytes
constexpr uint64_t kHashField = 2;        // 2 bytes
// For objects and arrays this field holds the offset of the first child. For scalars it holds the
// data itself: the boolean byte, the int64, the double, or the offset of a string's text.
constexpr uint64_t kValueField = 4;       // 8 bytes; first child of a container
constexpr uint64_t kNextField = 12;       // 8 bytes
constexpr uint64_t kNameField = 20;       // 8 bytes
// For a container this is its child count; for a string, its length without the NUL.
constexpr uint64_t kSizeField = 28;       // 8 bytes
// Keeping the last child lets a new child be appended without walking the sibling chain.
constexpr uint64_t kLastChildField = 36;  // 8 bytes

// Layout of the name cache at the start of the arena.
constexpr uint64_t kNameCacheEntrySize = 16;
constexpr uint64_t kNameCacheHashField = 0;    // 2 bytes
constexpr uint64_t kNameCacheOffsetField = 8;  // 8 bytes
constexpr uint64_t kNameCacheSize = Document::kNameCacheEntries * kNameCacheEntrySize;
// The root record sits directly after the name cache.
constexpr uint64_t kRootOffset = kNameCacheSize;

// The arena lives in host memory on little-endian targets; memcpy keeps the
// unaligned accesses well defined.
uint16_t load16(const uint8_t *p) {
  uint16_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
uint64_t load64(const uint8_t *p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
void store16(uint8_t *p, uint16_t value) { std::memcpy(p, &value, sizeof value); }
void store64(uint8_t *p, uint64_t value) { std::memcpy(p, &value, sizeof value); }

// Multiplies by 31 and adds each byte as a signed char, keeping only 16 bits. For "ab": 97, then
// 97*31+98 = 3105. A byte such as 0xE9 counts as -23 and wraps when cast.
uint16_t nameHash(const char *p_name, uint64_t length) {
  uint16_t hash = 0;
  for (uint64_t i = 0; i < length; ++i) {
    const int8_t c = static_cast<int8_t>(p_name[i]);
    hash = static_cast<uint16_t>(hash * 31u + static_cast<uint16_t>(c));
  }
  return hash;
}

// strnlen over at most limit bytes; limit may be the largest uint64_t.
uint64_t boundedLength(const char *p_text, uint64_t limit) {
  // When limit does not fit in size_t, the length falls back to an unbounded strlen.
  if (limit > std::numeric_limits<size_t>::max()) return std::strlen(p_text);
  return strnlen(p_text, static_cast<size_t>(limit));
}

}  // namespace

const char *valueTypeName(int type) noexcept {
  switch (type) {
    case VALUE_NULL: return "VALUE_NULL";
    case VALUE_OBJECT: return "VALUE_OBJECT";
    case VALUE_ARRAY: return "VALUE_ARRAY";
    case VALUE_INTEGER: return "VALUE_INTEGER";
    case VALUE_FLOATING: return "VALUE_FLOATING";
    case VALUE_BOOLEAN: return "VALUE_BOOLEAN";
    case VALUE_STRING: return "VALUE_STRING";
    default: return "UNKNOWN ValueType";
  }
}

// ---------------------------------------------------------------- Document

Document::Document()
    : _viewerCount(0), _builderCount(0), _arena(), _rootOffset(0), _usedSize(0),
      _cachedNameCount(0) {}

Document::~Document() = default;

bool Document::_isRecordOffset(uint64_t offset) const noexcept {
  // Every allocation starts on a multiple of 8.
  return _rootOffset != 0 && offset >= kRootOffset && offset % 8 == 0 && offset <= _usedSize &&
         _usedSize - offset >= kRecordSize;
}

uint64_t Document::_allocz(uint64_t size) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Rounds up to a multiple of 8, for example 13 to 16. A size within 7 of the maximum yields 0,
  // which the next test treats as overflow. A size of 0 stays 0 and is allowed.
  const uint64_t rounded = size > max - 7 ? 0 : (size + 7) & ~uint64_t{7};
  if ((rounded == 0 && size != 0) || rounded > max - _usedSize) {
    // The second figure is printed with %d on purpose: the message text is
    // part of the interface.
    ZQ_DOCUMENT_THROW("zq::Document::_allocz", ZQ_STATUS_OUT_OF_MEMORY,
                      "Not enough memory to allocate %llu bytes. Currently allocated %dllu bytes "
                      "allocated.",
                      static_cast<unsigned long long>(rounded), static_cast<int>(_usedSize));
  }
  const uint64_t needed = _usedSize + rounded;
  if (needed > _arena.size()) {
    // Grows by half again to spread the cost of resizing, so needed 100 grows to 150. For very
    // large figures that headroom could overflow, so the arena grows to exactly what is needed.
    const uint64_t grown = needed >= 0x5555555555555555ull ? needed : needed + needed / 2;
    // Resizing may move the arena. Any pointer taken from _bytes before a call to _allocz must be
    // fetched again afterwards.
    _arena.resize(grown, true);
  }
  const uint64_t offset = _usedSize;
  _usedSize = needed;
  // Zero-filling is what makes unset offsets read as "none", counts read as 0, and copied text end
  // in NUL.
  if (rounded != 0) std::memset(_bytes(offset), 0, rounded);
  return offset;
}

Document::NameRef Document::_addName(const char *p_name) {
  static const char kFunction[] = "zq::Document::_addName";
  // The scan stops one byte past the limit, so an overlong name is detected without reading all of
  // it. Null and empty names both fail as empty.
  const uint64_t length = p_name == nullptr ? 0 : strnlen(p_name, kMaxNameLength + 1);
  if (length == 0) ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_NULL, "Value name is empty.");
  if (length == kMaxNameLength + 1) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_CAPACITY_EXCEEDED, "Value name is too long.");
  }
  const uint16_t hash = nameHash(p_name, length);
  // Linear search of the cached names: the 16-bit hash filters first and strcmp confirms the
  // match.
  for (uint64_t i = 0; i < _cachedNameCount; ++i) {
    const uint8_t *p_entry = _bytes(i * kNameCacheEntrySize);
    if (load16(p_entry + kNameCacheHashField) != hash) continue;
    const uint64_t offset = load64(p_entry + kNameCacheOffsetField);
    if (std::strcmp(reinterpret_cast<const char *>(_bytes(offset)), p_name) == 0) {
      return NameRef{offset, hash};
    }
  }
  const uint64_t offset = _allocz(length + 1);
  // Once the cache is full, new names are still stored but not cached. Each later use of such a
  // name then stores another copy.
  if (_cachedNameCount < kNameCacheEntries) {
    uint8_t *p_entry = _bytes(_cachedNameCount * kNameCacheEntrySize);
    store16(p_entry + kNameCacheHashField, hash);
    store64(p_entry + kNameCacheOffsetField, offset);
    ++_cachedNameCount;
  }
  // Only length bytes are copied; the zero-filled allocation already supplies the NUL.
  std::memcpy(_bytes(offset), p_name, length);  // the terminating NUL is already there
  return NameRef{offset, hash};
}

Builder Document::build(int type) {
  static const char kFunction[] = "zq::Document::build";
  if (type != VALUE_OBJECT && type != VALUE_ARRAY) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_INVALID_ARGUMENT,
                      "Root element should be either object or array.");
  }
  if (_viewerCount != 0) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_OPERATION_ERROR,
                      "Document is currently viewed. %llu instances of Value objects refer it.",
                      static_cast<unsigned long long>(_viewerCount));
  }
  if (_builderCount != 0) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_OPERATION_ERROR,
                      "Document is already under construction. %llu instances of Builder "
                      "objects refer it.",
                      static_cast<unsigned long long>(_builderCount));
  }
  // The arena's storage is reused. All earlier records, names and cache entries are discarded by
  // resetting the used size and counts.
  _usedSize = 0;
  _cachedNameCount = 0;
  // The root offset is cleared before allocating. If _allocz throws, the document then reads as
  // uninitialised and root refuses it.
  _rootOffset = 0;
  // One zeroed allocation covers the name cache and the root record, so the root lands at
  // kRootOffset.
  _allocz(kNameCacheSize + kRecordSize);
  _rootOffset = kRootOffset;
  store16(_bytes(kRootOffset + kTypeField), static_cast<uint16_t>(type));
  // The Builder constructor raises _builderCount, so root is refused until every Builder from this
  // call and its children is destroyed.
  return Builder(this, kRootOffset);
}

Value Document::root() {
  static const char kFunction[] = "zq::Document::root";
  if (_rootOffset == 0) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_UNINITIALIZED,
                      "Document was not initialized. Call build(...) function first");
  }
  if (_builderCount != 0) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_OPERATION_ERROR,
                      "Document is under construction. %llu instances of Builder objects refer "
                      "it.",
                      static_cast<unsigned long long>(_builderCount));
  }
  return Value(this, _rootOffset);
}

// ----------------------------------------------------------------- Builder

Builder::Builder(Document *p_document, uint64_t offset)
    : _p_document(p_document), _offset(offset), _type(VALUE_NULL) {
  static const char kFunction[] = "zq::Builder::Builder";
  if (p_document == nullptr) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_NULL, "Parameter 'p_document' is NULL");
  }
  if (offset == 0) ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_NULL, "Parameter 'offset' is NULL");
  // Rejects an offset outside the records or one that is not 8-aligned. Only object and array
  // records may be bound.
  if (!p_document->_isRecordOffset(offset)) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_OUT_OF_RANGE,
                      "Parameter 'offset' (%llu) does not refer to a record.",
                      static_cast<unsigned long long>(offset));
  }
  const int type = load16(p_document->_bytes(offset + kTypeField));
  if (type != VALUE_OBJECT && type != VALUE_ARRAY) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_INVALID_ARGUMENT,
                      "Builder should be bound to object or array record.");
  }
  _type = type;
  // The copy constructor also raises the count and the destructor lowers it; together these keep
  // the count equal to the live bound Builders.
  ++_p_document->_builderCount;
}

Builder::Builder(const Builder &other)
    : _p_document(other._p_document), _offset(other._offset), _type(other._type) {
  if (_p_document != nullptr) ++_p_document->_builderCount;
}

Builder::~Builder() {
  if (_p_document != nullptr) --_p_document->_builderCount;
}

uint64_t Builder::_addRecord(const char *p_name) {
  static const char kFunction[] = "zq::Builder::_addRecord";
  if (_p_document == nullptr) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_UNINITIALIZED, "Builder is not initialized.");
  }
  // Object members must be named and array elements unnamed.
  if (_type == VALUE_OBJECT && p_name == nullptr) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_NULL, "An attempt to add unnamed item to an object.");
  }
  if (_type == VALUE_ARRAY && p_name != nullptr) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_NULL, "An attempt to add named item to an array.");
  }
  Document &document = *_p_document;
  Document::NameRef name{0, 0};
  // The name is interned before the record is allocated. Both allocations can move the arena, so
  // no pointer is held across them.
  if (p_name != nullptr) name = document._addName(p_name);
  const uint64_t offset = document._allocz(Document::kRecordSize);
  uint8_t *p_record = document._bytes(offset);
  store16(p_record + kHashField, name.hash);
  store64(p_record + kNameField, name.offset);

  // The allocations may have moved the arena: locate the bound record anew.
  uint8_t *p_parent = document._bytes(_offset);
  store64(p_parent + kSizeField, load64(p_parent + kSizeField) + 1);
  const uint64_t last = load64(p_parent + kLastChildField);
  // With no children yet, the new record becomes the first child. Otherwise the previous last
  // child's next field points to it. Adding A then B: first-child is A and last is A; then A.next
  // is B, last is B and size is 2.
  if (last != 0) {
    store64(document._bytes(last) + kNextField, offset);
  } else {
    store64(p_parent + kValueField, offset);
  }
  store64(p_parent + kLastChildField, offset);
  return offset;
}

Builder Builder::addObject(const char *p_name) {
  const uint64_t offset = _addRecord(p_name);
  // The type is written after _addRecord because the record comes back zeroed with only its name
  // set.
  store16(_p_document->_bytes(offset) + kTypeField, VALUE_OBJECT);
  return Builder(_p_document, offset);
}

Builder Builder::addArray(const char *p_name) {
  const uint64_t offset = _addRecord(p_name);
  store16(_p_document->_bytes(offset) + kTypeField, VALUE_ARRAY);
  return Builder(_p_document, offset);
}

void Builder::addNull(const char *p_name) {
  const uint64_t offset = _addRecord(p_name);
  store16(_p_document->_bytes(offset) + kTypeField, VALUE_NULL);
}

void Builder::addBoolean(const char *p_name, bool value) {
  const uint64_t offset = _addRecord(p_name);
  uint8_t *p_record = _p_document->_bytes(offset);
  store16(p_record + kTypeField, VALUE_BOOLEAN);
  // A boolean takes a single byte; the rest of the value field stays zero.
  p_record[kValueField] = value ? 1 : 0;
}

void Builder::addInteger(const char *p_name, int64_t value) {
  const uint64_t offset = _addRecord(p_name);
  uint8_t *p_record = _p_document->_bytes(offset);
  store16(p_record + kTypeField, VALUE_INTEGER);
  std::memcpy(p_record + kValueField, &value, sizeof value);
}

void Builder::addFloating(const char *p_name, double value) {
  const uint64_t offset = _addRecord(p_name);
  uint8_t *p_record = _p_document->_bytes(offset);
  store16(p_record + kTypeField, VALUE_FLOATING);
  std::memcpy(p_record + kValueField, &value, sizeof value);
}

void Builder::addString(const char *p_name, const char *p_value, uint64_t max_length) {
  static const char kFunction[] = "zq::Builder::addString";
  if (p_value == nullptr) ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_NULL, "String 'p_value' is null.");
  // Scanning to max_length + 1 lets a string of exactly max_length pass while one byte more is
  // caught. With max_length 4, "hell" gives 4 and is accepted, while "hello" gives 5 and throws.
  // At the largest uint64_t, adding 1 would wrap to 0, so the bound stays as given.
  const uint64_t bound =
      max_length == std::numeric_limits<uint64_t>::max() ? max_length : max_length + 1;
  const uint64_t length = boundedLength(p_value, bound);
  if (max_length != std::numeric_limits<uint64_t>::max() && length == max_length + 1) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_CAPACITY_EXCEEDED, "String 'p_value' is too long.");
  }
  const uint64_t offset = _addRecord(p_name);
  // The text gets its own zeroed allocation with room for the NUL. The record pointer is fetched
  // only after both allocations.
  const uint64_t text = _p_document->_allocz(length + 1);
  uint8_t *p_record = _p_document->_bytes(offset);
  store16(p_record + kTypeField, VALUE_STRING);
  store64(p_record + kValueField, text);
  store64(p_record + kSizeField, length);
  std::memcpy(_p_document->_bytes(text), p_value, length);
}

// ------------------------------------------------------------------- Value

Value::Value() noexcept : _p_document(nullptr), _offset(0), _p_name(nullptr), _type(VALUE_NULL),
                          _value(), _size(0) {}

// Copies the record's fields at construction. Name and string pointers point into the arena, which
// build cannot rewrite while this Value is counted as a viewer.
Value::Value(Document *p_document, uint64_t offset) : Value() {
  static const char kFunction[] = "zq::Value::Value";
  if (p_document == nullptr) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_NULL, "Value::Value(...): 'p_document' is NULL");
  }
  if (!p_document->_isRecordOffset(offset)) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_OUT_OF_RANGE,
                      "Value::Value(...): 'offset' (%llu) does not refer to a record.",
                      static_cast<unsigned long long>(offset));
  }
  const uint8_t *p_record = p_document->_bytes(offset);
  const uint64_t name = load64(p_record + kNameField);
  // A name offset of 0 marks an unnamed record, such as the root or an array element.
  _p_name = name != 0 ? reinterpret_cast<const char *>(p_document->_bytes(name)) : nullptr;
  _type = load16(p_record + kTypeField);
  _size = load64(p_record + kSizeField);
  if (_type == VALUE_BOOLEAN) {
    _value.boolean = p_record[kValueField] != 0;
  } else if (_type == VALUE_STRING) {
    const uint64_t text = load64(p_record + kValueField);
    _value.p_string = text != 0 ? reinterpret_cast<const char *>(p_document->_bytes(text)) : nullptr;
  } else {
    // Integers, doubles and container first-child offsets are all 8 raw bytes copied as they are.
    std::memcpy(&_value, p_record + kValueField, sizeof(uint64_t));
  }
  _p_document = p_document;
  _offset = offset;
  ++_p_document->_viewerCount;
}

Value::Value(const Value &other) noexcept
    : _p_document(other._p_document), _offset(other._offset), _p_name(other._p_name),
      _type(other._type), _value(other._value), _size(other._size) {
  if (_p_document != nullptr) ++_p_document->_viewerCount;
}

Value &Value::operator=(const Value &other) noexcept {
  // The old document's count is lowered before the new one is raised, so self-assignment leaves
  // the count unchanged.
  if (_p_document != nullptr) --_p_document->_viewerCount;
  _p_document = other._p_document;
  _offset = other._offset;
  _p_name = other._p_name;
  _type = other._type;
  _value = other._value;
  _size = other._size;
  if (_p_document != nullptr) ++_p_document->_viewerCount;
  return *this;
}

Value::~Value() {
  if (_p_document != nullptr) --_p_document->_viewerCount;
}

uint64_t Value::_findValue(const char *p_name) const {
  static const char kFunction[] = "zq::Value::_findValue";
  if (p_name == nullptr) ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_NULL, "Parameter 'p_name' is NULL");
  // The name's length is checked before the Value itself is checked.
  const uint64_t length = strnlen(p_name, Document::kMaxNameLength + 1);
  if (length == Document::kMaxNameLength + 1) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_CAPACITY_EXCEEDED, "String 'p_name' is too long.");
  }
  if (_p_document == nullptr) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_UNINITIALIZED, "Value is not initialized.");
  }
  if (_type != VALUE_OBJECT) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_INVALID_OPERATION, "Value is not an object.");
  }
  const uint16_t hash = nameHash(p_name, length);
  // Walks the children in insertion order and returns the first match. Builder does not refuse
  // duplicate names, so the earliest one wins.
  for (uint64_t child = _value.firstChild; child != 0;) {
    const uint8_t *p_record = _p_document->_bytes(child);
    const uint64_t name = load64(p_record + kNameField);
    // The stored hash filters first. Unnamed records are skipped, and strncmp compares at most
    // kMaxNameLength bytes.
    if (load16(p_record + kHashField) == hash && name != 0 &&
        std::strncmp(reinterpret_cast<const char *>(_p_document->_bytes(name)), p_name,
                     Document::kMaxNameLength) == 0) {
      return child;
    }
    child = load64(p_record + kNextField);
  }
  // 0 means not found, since no record can lie at offset 0.
  return 0;
}

Value Value::getValue(const char *p_name, int type) const {
  static const char kFunction[] = "zq::Value::getValue";
  const uint64_t offset = _findValue(p_name);
  if (offset == 0) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_NO_DATA,
                      "Value::getValue(...): there is no data record with such name: %s", p_name);
  }
  Value value(_p_document, offset);
  // A present member of the wrong type throws PARSE_ERROR; an absent one throws NO_DATA above.
  if (value._type != type) {
    ZQ_DOCUMENT_THROW(kFunction, ZQ_STATUS_PARSE_ERROR,
                      "Value::getValue(...): type of data record %s is different from requested "
                      "type. Requested type: %s, data record type %s.",
                      p_name, valueTypeName(type), valueTypeName(value._type));
  }
  return value;
}

bool Value::tryGetValue(const char *p_name, Value &out) const {
  const uint64_t offset = _findValue(p_name);
  if (offset == 0) return false;
  // Unlike getValue, the type is not checked. When nothing is found, out is left as it was.
  out = Value(_p_document, offset);
  return true;
}

Value Value::nextValue() const {
  if (_p_document == nullptr) {
    ZQ_DOCUMENT_THROW("zq::Value::nextValue", ZQ_STATUS_UNINITIALIZED, "Value is not initialized.");
  }
  const uint64_t next = load64(_p_document->_bytes(_offset) + kNextField);
  // At the end of the sibling chain, an empty Value with no document is returned.
  return next != 0 ? Value(_p_document, next) : Value();
}

Value Value::firstValue() const {
  // Only objects and arrays have children; the value field of any other
  // record holds its data, which must never be taken for an offset.
  if (_p_document == nullptr || (_type != VALUE_OBJECT && _type != VALUE_ARRAY)) return Value();
  // An empty container returns an empty Value.
  return _value.firstChild != 0 ? Value(_p_document, _value.firstChild) : Value();
}

// Shared by the getters below. An uninitialised Value and a type mismatch are reported as
// different errors.
void Value::_requireType(int type, const char *p_function, const char *p_what) const {
  if (_p_document == nullptr) {
    ZQ_DOCUMENT_THROW(p_function, ZQ_STATUS_UNINITIALIZED, "Value is not initialized.");
  }
  if (_type != type) ZQ_DOCUMENT_THROW(p_function, ZQ_STATUS_INVALID_OPERATION, "Value is not %s.", p_what);
}

const char *Value::getString() const {
  _requireType(VALUE_STRING, "zq::Value::getString", "a string");
  return _value.p_string;
}

int64_t Value::getInteger() const {
  _requireType(VALUE_INTEGER, "zq::Value::getInteger", "an integer");
  return _value.integer;
}

double Value::getFloating() const {
  _requireType(VALUE_FLOATING, "zq::Value::getFloating", "a floating-point number");
  return _value.floating;
}

bool Value::getBoolean() const {
  _requireType(VALUE_BOOLEAN, "zq::Value::getBoolean", "a boolean");
  return _value.boolean;
}

}  // namespace zq
