# zq_backend: the network backend interface, its factory and the TFLite backend.
# zq_tflite_format: readers and builders generated from the TFLite format subset.
# zq_tflite_writer: the model file writer for tests and tools (not shipped).
set(_dir ${CMAKE_CURRENT_LIST_DIR})

set(_zq_tflite_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/zq_tflite_format_gen)
set(_zq_tflite_gen_header ${_zq_tflite_gen_dir}/zq_tflite_format_generated.h)
add_custom_command(
  OUTPUT ${_zq_tflite_gen_header}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_zq_tflite_gen_dir}
  COMMAND ${ZQ_FLATC} --cpp --scoped-enums -o ${_zq_tflite_gen_dir} ${_dir}/zq_tflite_format.fbs
  DEPENDS ${_dir}/zq_tflite_format.fbs
  COMMENT "Generating the TFLite format subset readers and builders"
  VERBATIM)
add_custom_target(zq_tflite_format_generate DEPENDS ${_zq_tflite_gen_header})
add_library(zq_tflite_format INTERFACE)
add_dependencies(zq_tflite_format zq_tflite_format_generate)
target_include_directories(zq_tflite_format INTERFACE ${_zq_tflite_gen_dir})
target_link_libraries(zq_tflite_format INTERFACE zq_flatbuffers)

add_library(zq_tflite_writer STATIC
  ${_dir}/zq_tflite_model_writer.cpp
)
add_dependencies(zq_tflite_writer zq_tflite_format_generate)
target_include_directories(zq_tflite_writer PUBLIC ${PROJECT_SOURCE_DIR}/zqlib/src)
target_link_libraries(zq_tflite_writer PUBLIC zq_tflite_format)

add_library(zq_backend STATIC
  ${_dir}/zq_tflite_model_view.cpp
  ${_dir}/zq_tflite_graph_check.cpp
  ${_dir}/zq_tflite_debug_files.cpp
  ${_dir}/zq_net_backend_tflite.cpp
  ${_dir}/zq_net_backend_tflite_impl.cpp
  ${_dir}/zq_net_backend_tflite_load.cpp
  ${_dir}/zq_net_backend_tflite_forward.cpp
)
add_dependencies(zq_backend zq_tflite_format_generate)
target_include_directories(zq_backend PUBLIC ${PROJECT_SOURCE_DIR}/zqlib/src)
target_link_libraries(zq_backend PUBLIC zq_serial zq_tflite_c PRIVATE zq_tflite_format)

zq_add_test(zq_tflite_format_test
  SOURCES
    ${_dir}/zq_tflite_model_writer_test.cpp
    ${_dir}/zq_tflite_model_view_test.cpp
    ${_dir}/zq_tflite_graph_check_test.cpp
  LIBS zq_backend zq_tflite_writer zq_tflite_format zq_tflite_c)

# The backend tests pack their models with the core's container writer.
zq_add_test(zq_backend_test
  SOURCES
    ${_dir}/zq_net_backend_tflite_test.cpp
    ${_dir}/zq_net_backend_tflite_load_test.cpp
    ${_dir}/zq_net_backend_tflite_forward_test.cpp
    ${_dir}/zq_tflite_debug_files_test.cpp
    ${_dir}/zq_net_backend_tflite_robustness_test.cpp
  LIBS zq_backend zq_tflite_writer zq_container_writer)

if(ZQ_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  if(benchmark_FOUND)
    add_executable(zq_backend_bench ${_dir}/zq_net_backend_tflite_bench.cpp)
    target_link_libraries(zq_backend_bench PRIVATE zq_backend zq_tflite_writer zq_container_writer
                                                   benchmark::benchmark)
    target_compile_definitions(zq_backend_bench PRIVATE ZQ_BUILD_DIR="${PROJECT_BINARY_DIR}")
  endif()
endif()
