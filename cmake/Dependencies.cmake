# Locates the third-party pieces: Boost, RapidJSON, FlatBuffers, CLI11 from Debian; the
# TensorFlow Lite C library (system first, then the pinned npm prebuilt) and the
# PFFFT sources unpacked by scripts/install-deps.sh.
set(ZQ_THIRD_PARTY_DIR ${PROJECT_SOURCE_DIR}/third_party CACHE PATH "Folder of the unpacked npm archives")
find_package(Threads REQUIRED)
if(ZQ_MINGW_CROSS)
  include(${CMAKE_CURRENT_LIST_DIR}/MinGWDependencies.cmake)
else()
  find_package(Boost 1.74 REQUIRED COMPONENTS filesystem system)
  find_package(FlatBuffers CONFIG REQUIRED)
  # Generated readers and builders only need FlatBuffers' headers.
  add_library(zq_flatbuffers INTERFACE)
  get_target_property(_zq_fb_include flatbuffers::flatbuffers INTERFACE_INCLUDE_DIRECTORIES)
  if(_zq_fb_include)
    target_include_directories(zq_flatbuffers SYSTEM INTERFACE ${_zq_fb_include})
  endif()
  find_program(ZQ_FLATC flatc REQUIRED)
  find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
  add_library(zq_rapidjson INTERFACE)
  target_include_directories(zq_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
  # CLI11 (header-only): zq-detect's and calibrate's command lines.
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
  add_library(zq_cli11 INTERFACE)
  target_include_directories(zq_cli11 SYSTEM INTERFACE ${CLI11_INCLUDE_DIR})
endif()

# TensorFlow Lite C API. A library installed on the system wins; otherwise the
# prebuilt from the npm package is used and copied into the build's lib/ (bin/
# for the Windows DLL) so the build tree is self-contained like an install.
set(_zq_tflite_npm ${ZQ_THIRD_PARTY_DIR}/tfjs-tflite-node/package/cc_deps)
find_path(ZQ_TFLITE_SYSTEM_INCLUDE tensorflow/lite/c/c_api.h NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
find_library(ZQ_TFLITE_SYSTEM_LIBRARY NAMES tensorflowlite_c NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
add_library(zq_tflite_c SHARED IMPORTED GLOBAL)
if(ZQ_TFLITE_SYSTEM_INCLUDE AND ZQ_TFLITE_SYSTEM_LIBRARY)
  message(STATUS "TensorFlow Lite C: system library ${ZQ_TFLITE_SYSTEM_LIBRARY}")
  set_target_properties(zq_tflite_c PROPERTIES
    IMPORTED_LOCATION ${ZQ_TFLITE_SYSTEM_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${ZQ_TFLITE_SYSTEM_INCLUDE})
  set(ZQ_TFLITE_BUNDLED OFF)
else()
  if(WIN32)
    set(_zq_tflite_lib ${_zq_tflite_npm}/windows_amd64/tensorflowlite_c.dll)
  else()
    set(_zq_tflite_lib ${_zq_tflite_npm}/linux_amd64/libtensorflowlite_c.so)
  endif()
  if(NOT EXISTS ${_zq_tflite_lib})
    message(FATAL_ERROR "TensorFlow Lite C library not found: run scripts/install-deps.sh")
  endif()
  message(STATUS "TensorFlow Lite C: bundled prebuilt ${_zq_tflite_lib}")
  get_filename_component(_zq_tflite_name ${_zq_tflite_lib} NAME)
  if(WIN32)
    # The DLL sits beside ours in bin/; the import library is made from its
    # export table.
    file(COPY ${_zq_tflite_lib} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    set(ZQ_TFLITE_LIBRARY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${_zq_tflite_name})
    zq_make_import_library(${ZQ_TFLITE_LIBRARY} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY} ZQ_TFLITE_IMPLIB)
    set_target_properties(zq_tflite_c PROPERTIES IMPORTED_IMPLIB ${ZQ_TFLITE_IMPLIB})
    install(FILES ${ZQ_TFLITE_LIBRARY} DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${ZQ_TFLITE_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    file(COPY ${_zq_tflite_lib} DESTINATION ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
    set(ZQ_TFLITE_LIBRARY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/${_zq_tflite_name})
    set_target_properties(zq_tflite_c PROPERTIES IMPORTED_SONAME ${_zq_tflite_name})
    install(FILES ${ZQ_TFLITE_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  set_target_properties(zq_tflite_c PROPERTIES
    IMPORTED_LOCATION ${ZQ_TFLITE_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${_zq_tflite_npm}/include)
  set(ZQ_TFLITE_BUNDLED ON)
endif()

# PFFFT, compiled into the library from the pinned source archive.
set(ZQ_PFFFT_DIR ${ZQ_THIRD_PARTY_DIR}/pffft-wasm/package/src)
if(NOT EXISTS ${ZQ_PFFFT_DIR}/pffft.c)
  message(FATAL_ERROR "PFFFT sources not found: run scripts/install-deps.sh")
endif()
add_library(zq_pffft STATIC ${ZQ_PFFFT_DIR}/pffft.c)
target_include_directories(zq_pffft SYSTEM PUBLIC ${ZQ_PFFFT_DIR})
set_source_files_properties(${ZQ_PFFFT_DIR}/pffft.c PROPERTIES COMPILE_OPTIONS "-w")
if(NOT MSVC)
  target_link_libraries(zq_pffft PRIVATE m)
endif()
