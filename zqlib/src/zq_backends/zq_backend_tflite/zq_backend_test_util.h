// Test helpers for the backend: scratch folders, switching the working
// directory, JSON specifications and model containers written with the
// project's own container writer.
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_BACKEND_TEST_UTIL_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_BACKEND_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zq_core/zq_container_writer.h"
#include "zq_core/zq_exception.h"

namespace zq {
namespace testing_util {

// A fresh, empty folder for the running test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const ::testing::TestInfo *p_info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(p_info->test_suite_name()) + "." + p_info->name();
    for (char &c : name) {
      if (c == '/') c = '_';
    }
    m_path = std::filesystem::path(ZQ_BUILD_DIR) / "tests" / "backend_scratch" / name;
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::filesystem::path &path() const { return m_path; }
  std::string file(const std::string &name) const { return (m_path / name).string(); }

 private:
  std::filesystem::path m_path;
};

// Makes path the working directory until destroyed.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path &path)
      : m_previous(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedWorkingDir() {
    std::error_code ignored;
    std::filesystem::current_path(m_previous, ignored);
  }
  ScopedWorkingDir(const ScopedWorkingDir &) = delete;
  ScopedWorkingDir &operator=(const ScopedWorkingDir &) = delete;

 private:
  std::filesystem::path m_previous;
};

inline std::string jsonList(const std::vector<std::string> &names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    text += (i ? ", \"" : "\"") + names[i] + "\"";
  }
  return text + "]";
}

// A specification stream naming inputs and outputs; extra is appended to
// the object (e.g. ", \"ch_order\": \"ORDER_RGB\"").
inline std::string specJson(const std::vector<std::string> &inputs,
                            const std::vector<std::string> &outputs,
                            const std::string &extra = std::string()) {
  return "{\"inputs\": " + jsonList(inputs) + ", \"outputs\": " + jsonList(outputs) + extra + "}";
}

// Writes a container with a model (key "tflite") and, when spec is not
// empty, its specification ("tflite_spec"). Returns the file path.
inline std::string writeModelContainer(const ScratchDir &dir, const std::string &model,
                                       const std::string &spec,
                                       const std::string &file = "zq_audio.bin") {
  std::vector<ContainerEntry> entries = {{"tflite", model}};
  if (!spec.empty()) {
    entries.push_back({"tflite_spec", spec});
  }
  const std::string path = dir.file(file);
  writeContainer(path, entries);
  return path;
}

}  // namespace testing_util
}  // namespace zq

// Runs statement, which must throw zq::Exception with the given code and
// message (what()).
#define EXPECT_ZQ_THROW(statement, expected_code, expected_message)                        \
  do {                                                                                     \
    try {                                                                                  \
      statement;                                                                           \
      ADD_FAILURE() << "no exception from " #statement;                                    \
    } catch (const ::zq::Exception &e) {                                                   \
      EXPECT_EQ(e.code(), (expected_code)) << e.description();                             \
      EXPECT_STREQ(e.what(), (expected_message)) << e.description();                       \
    }                                                                                      \
  } while (0)

// Same, and the exception names the given throwing function.
#define EXPECT_ZQ_THROW_IN(statement, expected_code, expected_message, expected_function)   \
  do {                                                                                     \
    try {                                                                                  \
      statement;                                                                           \
      ADD_FAILURE() << "no exception from " #statement;                                    \
    } catch (const ::zq::Exception &e) {                                                   \
      EXPECT_EQ(e.code(), (expected_code)) << e.description();                             \
      EXPECT_STREQ(e.what(), (expected_message)) << e.description();                       \
      EXPECT_NE(std::string(e.description()).find(expected_function), std::string::npos)   \
          << e.description();                                                              \
    }                                                                                      \
  } while (0)

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_BACKEND_TEST_UTIL_H_
