# zq_core: the core library. Paths are relative to zqlib/.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(zq_core STATIC
  ${_dir}/zq_exception.cpp
  ${_dir}/zq_device.cpp
  ${_dir}/zq_base_allocator.cpp
  ${_dir}/zq_buffer.cpp
  ${_dir}/zq_file_system.cpp
  ${_dir}/zq_tensor_layout.cpp
  ${_dir}/zq_tensor.cpp
)
target_include_directories(zq_core PUBLIC ${PROJECT_SOURCE_DIR}/zqlib/include)
target_link_libraries(zq_core PUBLIC zq_memory Boost::filesystem Boost::system Boost::headers)

zq_add_test(zq_core_test
  SOURCES
    ${_dir}/zq_exception_test.cpp
    ${_dir}/zq_static_vector_test.cpp
    ${_dir}/zq_shared_ptr_test.cpp
    ${_dir}/zq_tensor_layout_test.cpp
    ${_dir}/zq_base_allocator_test.cpp
    ${_dir}/zq_buffer_test.cpp
    ${_dir}/zq_file_system_test.cpp
    ${_dir}/zq_tensor_test.cpp
  LIBS zq_core)

zq_add_test(zq_core_threads_test
  SOURCES
    ${_dir}/zq_core_threads_test.cpp
  LIBS zq_core
  LABELS threads)
