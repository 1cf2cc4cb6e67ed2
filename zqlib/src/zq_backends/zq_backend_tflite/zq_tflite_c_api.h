// The TensorFlow Lite C API as this backend uses it: the stable header plus
// the few functions of c_api_experimental.h that the prebuilt library
// exports but whose header is not shipped with it.
#ifndef ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_C_API_H_
#define ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_C_API_H_

#include <cstdint>

#include "tensorflow/lite/c/c_api.h"

extern "C" {

// Resets all variable tensors of the interpreter to their initial values
// (zeros, or the constant data of their buffers).
TFL_CAPI_EXPORT extern TfLiteStatus TfLiteInterpreterResetVariableTensors(
    TfLiteInterpreter* interpreter);

// Graph tensor index of interpreter input input_index.
// Requires 0 <= input_index < TfLiteInterpreterGetInputTensorCount.
TFL_CAPI_EXPORT extern int32_t TfLiteInterpreterGetInputTensorIndex(
    const TfLiteInterpreter* interpreter, int32_t input_index);

// Graph tensor index of interpreter output output_index.
// Requires 0 <= output_index < TfLiteInterpreterGetOutputTensorCount.
TFL_CAPI_EXPORT extern int32_t TfLiteInterpreterGetOutputTensorIndex(
    const TfLiteInterpreter* interpreter, int32_t output_index);

}  // extern "C"

#endif  // ZQ_BACKENDS_ZQ_BACKEND_TFLITE_ZQ_TFLITE_C_API_H_
