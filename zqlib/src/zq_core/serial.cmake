# zq_serial: byte streams, scrambling, container, document, JSON, network spec.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(zq_serial STATIC
  ${_dir}/zq_memory_binary_stream.cpp
  ${_dir}/zq_file_binary_stream.cpp
  ${_dir}/zq_encrypted_binary_stream.cpp
  ${_dir}/zq_container.cpp
  ${_dir}/zq_document.cpp
  ${_dir}/zq_json.cpp
  ${_dir}/zq_net_container.cpp
)
target_link_libraries(zq_serial PUBLIC zq_core PRIVATE zq_rapidjson)

# RapidJSON 1.1's reader stack computes "null + size" before its first
# allocation (internal/stack.h, Reserve), which the undefined-behaviour
# sanitizer reports on every parse. Only that check is switched off, and
# only for the file that instantiates the reader.
if(NOT ZQ_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set_source_files_properties(${_dir}/zq_json.cpp PROPERTIES COMPILE_OPTIONS "-fno-sanitize=pointer-overflow")
endif()

# zq_container_writer: writes scrambled container files in the format
# zq_container.cpp reads (for zq-container and for tests that need containers).
add_library(zq_container_writer STATIC ${_dir}/zq_container_writer.cpp)
target_link_libraries(zq_container_writer PUBLIC zq_serial)

zq_add_test(zq_container_writer_test
  SOURCES ${_dir}/zq_container_writer_test.cpp
  LIBS zq_container_writer)

zq_add_test(zq_serial_test
  SOURCES
    ${_dir}/zq_binary_stream_test.cpp
    ${_dir}/zq_encrypted_binary_stream_test.cpp
    ${_dir}/zq_container_test.cpp
    ${_dir}/zq_document_test.cpp
    ${_dir}/zq_json_test.cpp
    ${_dir}/zq_net_container_test.cpp
  LIBS zq_serial)
