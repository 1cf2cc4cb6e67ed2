// The TensorFlow Lite C library links, loads and is the 2.9 release we build against.
#include <tensorflow/lite/c/c_api.h>

#include <gtest/gtest.h>

#include <string>

TEST(TfLiteSmoke, VersionIs2Point9) {
  const char *version = TfLiteVersion();
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version).rfind("2.9", 0), 0u) << version;
}

TEST(TfLiteSmoke, RejectsGarbageModel) {
  const char garbage[16] = "not a model....";
  TfLiteModel *model = TfLiteModelCreate(garbage, sizeof garbage);
  EXPECT_EQ(model, nullptr);
  TfLiteModelDelete(model);
}
