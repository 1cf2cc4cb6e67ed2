// The backend object before load: factory checks, properties, context.
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite.h"

#include <gtest/gtest.h>

#include <memory>

#include "zq_backend_test_util.h"
#include "zq_backends/zq_backend_tflite/zq_net_backend_tflite_impl.h"
#include "zq_core/zq_base_allocator.h"

namespace zq {
namespace {

using BackendPtr = std::unique_ptr<INetBackend>;

// Exact assertion text the factory raises for a refused device kind; three refused cases share it,
// so the kind check must keep this wording and its order of alternatives.
constexpr char kDeviceKindCondition[] =
    "Assertion failed: device_type == zq::DEVICE_DSP || device_type == zq::DEVICE_CPU || "
    "device_type == zq::DEVICE_GPU || device_type == zq::DEVICE_DEFAULT";

// Raw integers are cast to DeviceType so the test pins which numbers pass the factory: -1 and 0
// both end up stored as DEVICE_CPU, 1 as DEVICE_GPU and 2 as DEVICE_DSP.
TEST(NetBackendFactoryTest, AcceptedDeviceKinds) {
  struct Case {
    int device_type;
    DeviceType stored;
  } cases[] = {{-1, DEVICE_CPU}, {0, DEVICE_CPU}, {1, DEVICE_GPU}, {2, DEVICE_DSP}};
  for (const Case &c : cases) {
    BackendPtr backend(createNetBackendTFlite(static_cast<DeviceType>(c.device_type), 0));
    ASSERT_NE(backend, nullptr);
    // The cast reaches impl(), whose m_deviceType shows what the factory actually stored after
    // mapping the requested kind.
    const auto *p_tflite = dynamic_cast<NetBackendTfLite *>(backend.get());
    ASSERT_NE(p_tflite, nullptr);
    EXPECT_EQ(p_tflite->impl().m_deviceType, c.stored) << c.device_type;
  }
}

// Refused kinds are -2, 3 and 5. Any device index other than 0 is refused, and that includes -1
// even with an accepted kind. When both kind and index are bad, as in {5, 1}, the kind message
// wins.
TEST(NetBackendFactoryTest, RefusedDeviceKindsAndIndexes) {
  struct Case {
    int device_type;
    int device_index;
    const char *p_message;
  } cases[] = {{3, 0, kDeviceKindCondition},
               {-2, 0, kDeviceKindCondition},
               {5, 1, kDeviceKindCondition},  // kind is checked first
               {0, 1, "Assertion failed: device_index == 0"},
               {-1, -1, "Assertion failed: device_index == 0"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device_type);
    // The result is wrapped in BackendPtr so a backend created by mistake is still freed. The last
    // argument checks that the assertion comes from createNetBackendTFlite itself.
    EXPECT_ZQ_THROW_IN(
        BackendPtr(createNetBackendTFlite(static_cast<DeviceType>(c.device_type), c.device_index)),
        ZQ_STATUS_ASSERTION, c.p_message, "createNetBackendTFlite");
  }
}

// Default is 1. A negative count is refused and leaves the old value in place. Zero is accepted
// and read back as 0, and interpreterThreadCount turns it into -1 for the interpreter.
TEST(NetBackendPropertiesTest, ThreadCount) {
  BackendPtr backend(createNetBackendTFlite(DEVICE_CPU, 0));
  EXPECT_EQ(backend->getProperty(PROPERTY_NUM_THREADS), 1);
  EXPECT_FALSE(backend->setProperty(PROPERTY_NUM_THREADS, -1));
  EXPECT_EQ(backend->getProperty(PROPERTY_NUM_THREADS), 1);
  EXPECT_TRUE(backend->setProperty(PROPERTY_NUM_THREADS, 0));
  EXPECT_EQ(backend->getProperty(PROPERTY_NUM_THREADS), 0);
  EXPECT_TRUE(backend->setProperty(PROPERTY_NUM_THREADS, 4));
  EXPECT_EQ(backend->getProperty(PROPERTY_NUM_THREADS), 4);
}

// Flag properties read back as 0 or 1: debug output set to 7 reads 1, and property 9 set to -3
// reads 1 without touching debug output. Property 3 is fixed at 1 and refuses writes; every other
// listed code reads -1 and refuses writes.
TEST(NetBackendPropertiesTest, FlagsAndFixedCodes) {
  BackendPtr backend(createNetBackendTFlite(DEVICE_CPU, 0));
  EXPECT_EQ(backend->getProperty(PROPERTY_DEBUG_OUTPUT), 0);
  EXPECT_TRUE(backend->setProperty(PROPERTY_DEBUG_OUTPUT, 7));
  EXPECT_EQ(backend->getProperty(PROPERTY_DEBUG_OUTPUT), 1);
  EXPECT_TRUE(backend->setProperty(PROPERTY_DEBUG_OUTPUT, 0));
  EXPECT_EQ(backend->getProperty(PROPERTY_DEBUG_OUTPUT), 0);

  EXPECT_EQ(backend->getProperty(9), 0);
  EXPECT_TRUE(backend->setProperty(9, -3));
  EXPECT_EQ(backend->getProperty(9), 1);
  EXPECT_EQ(backend->getProperty(PROPERTY_DEBUG_OUTPUT), 0);

  EXPECT_FALSE(backend->setProperty(3, 5));
  EXPECT_EQ(backend->getProperty(3), 1);
  for (int code : {0, 1, 4, 5, 7, 8, 10, -1}) {
    EXPECT_EQ(backend->getProperty(code), -1) << code;
    EXPECT_FALSE(backend->setProperty(code, 1)) << code;
  }
}

// DEVICE_DEFAULT is resolved to DEVICE_CPU in the reported context, with index 0 and the process
// default allocator.
TEST(NetBackendTest, NewBackendHasNoNamesAndTheDefaultContext) {
  BackendPtr backend(createNetBackendTFlite(DEVICE_DEFAULT, 0));
  EXPECT_TRUE(backend->inputNames().empty());
  EXPECT_TRUE(backend->outputNames().empty());
  const DeviceContext context = backend->deviceContext();
  EXPECT_EQ(context.deviceType, DEVICE_CPU);
  EXPECT_EQ(context.deviceIndex, 0);
  EXPECT_EQ(context.allocator, defaultAllocator());
}

// With no model loaded every index is out of range and an empty tensor list is refused; the
// function names show these checks live in Impl, not the wrapper.
TEST(NetBackendTest, NewBackendRefusesLayoutsAndForward) {
  BackendPtr backend(createNetBackendTFlite(DEVICE_CPU, 0));
  EXPECT_ZQ_THROW_IN(backend->srcLayout(0), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable index of source tensor",
                     "zq::NetBackendTfLite::Impl::srcLayout");
  EXPECT_ZQ_THROW_IN(backend->dstLayout(0), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable index of destination tensor",
                     "zq::NetBackendTfLite::Impl::dstLayout");
  std::vector<Tensor> none;
  EXPECT_ZQ_THROW_IN(backend->forward(none, none), ZQ_STATUS_OPERATION_ERROR,
                     "Unacceptable source tensors", "zq::NetBackendTfLite::Impl::forward");
}

// Zero becomes -1 and positive counts pass through unchanged.
TEST(NetBackendTest, ThreadSettingForTheInterpreter) {
  EXPECT_EQ(interpreterThreadCount(0), -1);
  EXPECT_EQ(interpreterThreadCount(1), 1);
  EXPECT_EQ(interpreterThreadCount(4), 4);
}

// Only Int32, UInt8 and Int16 map to fixed-point types; every other TfLiteType, including Int8 and
// NoType, falls back to FLOAT_32.
TEST(NetBackendTest, TypeMapping) {
  EXPECT_EQ(dataTypeFromTfLiteType(kTfLiteInt32), FIXED_32);
  EXPECT_EQ(dataTypeFromTfLiteType(kTfLiteUInt8), FIXED_8);
  EXPECT_EQ(dataTypeFromTfLiteType(kTfLiteInt16), FIXED_16);
  for (TfLiteType other : {kTfLiteFloat32, kTfLiteInt8, kTfLiteInt64, kTfLiteBool,
                           kTfLiteFloat16, kTfLiteNoType}) {
    EXPECT_EQ(dataTypeFromTfLiteType(other), FLOAT_32) << other;
  }
}

}  // namespace
}  // namespace zq
