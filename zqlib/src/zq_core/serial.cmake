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
