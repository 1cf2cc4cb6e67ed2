// zq::Document: a tree of typed, optionally named values (objects, arrays,
// integers, doubles, booleans, strings, nulls) stored as fixed-size 44-byte
// records in one growable arena. Records refer to each other by byte offsets,
// so the arena may move when it grows. zq::Builder appends records under one
// object or array record; zq::Value is a read view of one record.
//
// Building and reading never overlap: the document counts the builders and
// views that refer to it, refuses root() while a builder exists and refuses
// build() while a builder or a view exists. Views point straight into the
// arena, which the two refusals keep in place. A document, its builders and
// its views belong to one thread; builders and views must not outlive it.
#ifndef ZQ_CORE_ZQ_DOCUMENT_H_
#define ZQ_CORE_ZQ_DOCUMENT_H_

#include <cstdint>

#include "zq_core/zq_buffer.h"

namespace zq {

enum ValueType : int {
  VALUE_NULL = 0,
  VALUE_OBJECT = 1,    // children all named
  VALUE_ARRAY = 2,     // children all unnamed
  VALUE_INTEGER = 3,   // signed 64-bit
  VALUE_FLOATING = 4,  // IEEE double
  VALUE_BOOLEAN = 5,
  VALUE_STRING = 6,    // NUL-terminated bytes and their length
};

// "VALUE_NULL" ... "VALUE_STRING"; "UNKNOWN ValueType" for any other value.
const char *valueTypeName(int type) noexcept;

class Builder;
class Value;

class Document {
 public:
  // Size of one record in the arena (before rounding to 8 bytes).
  static constexpr uint64_t kRecordSize = 44;
  // Names are 1 to kMaxNameLength bytes long.
  static constexpr uint64_t kMaxNameLength = 4095;
  // Distinct names stored once and found by hash.
  static constexpr uint64_t kNameCacheEntries = 32;

  // An empty document without a root: root() fails until build().
  Document();
  Document(const Document &) = delete;
  Document &operator=(const Document &) = delete;
  ~Document();

  // Discards any earlier tree and starts a new one whose root record has
  // type VALUE_OBJECT or VALUE_ARRAY (else ZQ_STATUS_INVALID_ARGUMENT).
  // Throws ZQ_STATUS_OPERATION_ERROR while any Value or Builder refers to the
  // document. The returned builder is bound to the root.
  Builder build(int type);

  // A view of the root record. Throws ZQ_STATUS_UNINITIALIZED before the
  // first build() and ZQ_STATUS_OPERATION_ERROR while builders exist.
  Value root();

  // Bytes of the arena in use and allocated (for diagnostics and tests).
  uint64_t usedSize() const noexcept { return _usedSize; }
  uint64_t capacity() const noexcept { return _arena.size(); }
  uint64_t viewerCount() const noexcept { return _viewerCount; }
  uint64_t builderCount() const noexcept { return _builderCount; }

 private:
  friend class Builder;
  friend class Value;

  struct NameRef {
    uint64_t offset;
    uint16_t hash;
  };

  // Stores (or finds in the cache) a name of 1 to 4095 bytes.
  NameRef _addName(const char *p_name);
  // Appends size bytes (rounded up to 8), zero-filled; returns their offset.
  uint64_t _allocz(uint64_t size);
  uint8_t *_bytes(uint64_t offset) const noexcept {
    return static_cast<uint8_t *>(_arena.cpuPtr()) + offset;
  }
  // True when offset names a whole record of the current tree.
  bool _isRecordOffset(uint64_t offset) const noexcept;

  uint64_t _viewerCount;
  uint64_t _builderCount;
  Buffer _arena;
  uint64_t _rootOffset;
  uint64_t _usedSize;
  uint64_t _cachedNameCount;
};

class Builder {
 public:
  // Binds to the object or array record at offset of p_document. Throws
  // ZQ_STATUS_NULL for a null document or offset 0, ZQ_STATUS_OUT_OF_RANGE
  // for an offset that is no record, ZQ_STATUS_INVALID_ARGUMENT for a record
  // of another type.
  Builder(Document *p_document, uint64_t offset);
  Builder(const Builder &other);
  Builder &operator=(const Builder &) = delete;
  ~Builder();

  // Each add appends one record to the bound object or array. p_name must
  // be a name of 1 to 4095 bytes when the bound record is an object and null
  // when it is an array (else ZQ_STATUS_NULL). Records keep the order in
  // which they are added; names may repeat.
  Builder addObject(const char *p_name);
  Builder addArray(const char *p_name);
  void addNull(const char *p_name);
  void addBoolean(const char *p_name, bool value);
  void addInteger(const char *p_name, int64_t value);
  void addFloating(const char *p_name, double value);
  // Stores p_value up to its first NUL. Throws ZQ_STATUS_NULL for a null
  // p_value and ZQ_STATUS_CAPACITY_EXCEEDED when it is longer than
  // max_length bytes.
  void addString(const char *p_name, const char *p_value, uint64_t max_length);

 private:
  uint64_t _addRecord(const char *p_name);

  Document *_p_document;
  uint64_t _offset;
  int _type;
};

class Value {
 public:
  // An invalid view: refers to no document and counts nowhere.
  Value() noexcept;
  // A view of the record at offset of p_document (ZQ_STATUS_NULL for a null
  // document, ZQ_STATUS_OUT_OF_RANGE for an offset that is no record).
  Value(Document *p_document, uint64_t offset);
  Value(const Value &other) noexcept;
  Value &operator=(const Value &other) noexcept;
  ~Value();

  // The child of this object named p_name, which must have the given type.
  // Throws ZQ_STATUS_NO_DATA when absent and ZQ_STATUS_PARSE_ERROR when of
  // another type; see tryGetValue for the other failures.
  Value getValue(const char *p_name, int type) const;
  // The first child named p_name, of any type: assigned to out and true when
  // present, false (out untouched) otherwise. Throws ZQ_STATUS_NULL for a
  // null name, ZQ_STATUS_CAPACITY_EXCEEDED for a name of 4096 bytes or more,
  // ZQ_STATUS_UNINITIALIZED for an invalid view and
  // ZQ_STATUS_INVALID_OPERATION when this is not an object.
  bool tryGetValue(const char *p_name, Value &out) const;
  // The next sibling, or an invalid view after the last one. Throws
  // ZQ_STATUS_UNINITIALIZED for an invalid view.
  Value nextValue() const;
  // The first child of an object or array; an invalid view when there is
  // none, and for every other kind of value.
  Value firstValue() const;

  bool isValid() const noexcept { return _p_document != nullptr; }
  int type() const noexcept { return _type; }
  // The record's name, or null when unnamed. Points into the arena.
  const char *name() const noexcept { return _p_name; }
  // Number of children (object, array), string length in bytes (string),
  // else 0.
  uint64_t size() const noexcept { return _size; }
  // The typed contents. Each throws ZQ_STATUS_INVALID_OPERATION when the
  // view holds another type; getString points into the arena.
  const char *getString() const;
  int64_t getInteger() const;
  double getFloating() const;
  bool getBoolean() const;

 private:
  uint64_t _findValue(const char *p_name) const;
  void _requireType(int type, const char *p_function, const char *p_what) const;

  Document *_p_document;
  uint64_t _offset;
  const char *_p_name;
  int _type;
  union {
    int64_t integer;
    double floating;
    bool boolean;
    const char *p_string;
    uint64_t firstChild;
  } _value;
  uint64_t _size;
};

}  // namespace zq

#endif  // ZQ_CORE_ZQ_DOCUMENT_H_
