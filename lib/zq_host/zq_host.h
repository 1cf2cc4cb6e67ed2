// zq_host: the small support every command-line and service host shares
// beside the exported API (where the engine's model lives, which frame
// configurations it accepts, how numbers and printed text are read and
// written), so that a host links this instead of another host's library.
//   engine_config.h  engineModelFolder, isSupportedConfiguration
//   number_text.h    parseDecimal, parseWholeNumber, decimalText
//   output_text.h    validUtf8, printableText, writeOutput, finishOutput
#ifndef ZQ_LIB_ZQ_HOST_ZQ_HOST_H_
#define ZQ_LIB_ZQ_HOST_ZQ_HOST_H_

#include "engine_config.h"
#include "number_text.h"
#include "output_text.h"

#endif  // ZQ_LIB_ZQ_HOST_ZQ_HOST_H_
