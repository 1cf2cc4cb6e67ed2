# Fails unless each shared library exports exactly its public C functions.
find_program(NM nm REQUIRED)
function(check_exports lib expected)
  execute_process(COMMAND ${NM} -D --defined-only ${lib} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${out}")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    string(REGEX REPLACE "@.*$" "" name "${name}")
    list(APPEND found ${name})
  endforeach()
  list(SORT found)
  list(SORT expected)
  if(NOT "${found}" STREQUAL "${expected}")
    message(FATAL_ERROR "${lib} exports [${found}], expected [${expected}]")
  endif()
  message(STATUS "${lib}: ${found}")
endfunction()
check_exports(${MEMORY_LIB} "zqMemoryAlloc;zqMemoryFree;zqMemoryGetUsageInfo")
check_exports(${AUDIO_LIB}
  "zqAudio_GetParams;zqAudio_GetVersionInfo;zqAudio_Init;zqAudio_Process;zqAudio_Release;zqAudio_SetParams")
if(EVENTS_LIB)
  check_exports(${EVENTS_LIB}
  "zqEvents_DbfsToRms;zqEvents_DefaultLabels;zqEvents_MergerCreate;zqEvents_MergerFlush;zqEvents_MergerPush;\
zqEvents_MergerRelease;zqEvents_ParseThresholds;zqEvents_ReadLabels;zqEvents_ReadModelInfo;\
zqEvents_ReadRecommendedThresholds;zqEvents_RmsToDbfs;zqEvents_FrameRms;zqEvents_IsSupportedConfiguration;\
zqEvents_SettleEngine;zqEvents_SessionCreate;zqEvents_SessionPush;zqEvents_SessionEndInput;zqEvents_SessionBreak;\
zqEvents_SessionSeek;zqEvents_SessionNextIndex;zqEvents_SessionStreamOpen;zqEvents_SessionFrameSamples;\
zqEvents_SessionSetThresholds;zqEvents_SessionThresholds;zqEvents_SessionLabels;zqEvents_SessionStats;\
zqEvents_SessionRelease;zqEvents_IncidentJson;zqEvents_SummaryJson;zqEvents_TriggerTrackerCreate;zqEvents_TriggerTrackerPush;\
zqEvents_TriggerTrackerRelease;zqEvents_SettingCount;zqEvents_SettingAt;zqEvents_FindSetting;\
zqEvents_NoiseFloorFrames;zqEvents_WindowFrames;zqEvents_ApplyThresholdEntries")
endif()
if(AUDIO_IO_LIB)
  check_exports(${AUDIO_IO_LIB} "zqAudioIo_Close;zqAudioIo_FramesDecoded;zqAudioIo_Open;zqAudioIo_Read;zqAudioIo_Seek")
endif()
execute_process(COMMAND readelf -d ${AUDIO_LIB} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "NEEDED[^\n]*\\[libzq_memory\\.so\\.1\\]")
  message(FATAL_ERROR "${AUDIO_LIB} has no DT_NEEDED entry for libzq_memory.so.1")
endif()
# Versioned names: hosts link against libX.so and load libX.so.1.
set(_versioned "${AUDIO_LIB}=libzq_audio_analytics.so.1" "${MEMORY_LIB}=libzq_memory.so.1")
if(EVENTS_LIB)
  list(APPEND _versioned "${EVENTS_LIB}=libzq_events.so.1")
endif()
if(AUDIO_IO_LIB)
  list(APPEND _versioned "${AUDIO_IO_LIB}=libzq_audio_io.so.1")
endif()
foreach(pair ${_versioned})
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 lib)
  list(GET pair 1 soname)
  execute_process(COMMAND readelf -d ${lib} OUTPUT_VARIABLE dyn)
  if(NOT dyn MATCHES "SONAME[^\n]*\\[${soname}\\]")
    message(FATAL_ERROR "${lib} has no SONAME ${soname}")
  endif()
endforeach()
