# zq_add_test(NAME SOURCES src... LIBS lib... [LABELS label...])
# One GoogleTest executable in build/tests, its cases registered with ctest.
if(ZQ_BUILD_TESTS)
  enable_testing()
  if(NOT ZQ_MINGW_CROSS)  # the cross-build compiles GoogleTest itself
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
  # Real converter-produced models handed to the team; tests skip without them.
  set(ZQ_TFLITE_FIXTURES_DIR ${PROJECT_SOURCE_DIR}/../shared/fixtures/tflite CACHE PATH "Folder of real TFLite models")
endif()

function(zq_add_test name)
  if(NOT ZQ_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    ZQ_TFLITE_FIXTURES_DIR="${ZQ_TFLITE_FIXTURES_DIR}"
    ZQ_BUILD_DIR="${PROJECT_BINARY_DIR}"
    ZQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZQ_TEST_OUTPUT_DIR}
    ZQ_TEST_TARGET TRUE)  # left out of zq_user_artefacts
  set(_properties TIMEOUT 300)
  if(T_LABELS)
    list(APPEND _properties LABELS "${T_LABELS}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # One run of the whole executable through the emulator (Wine): starting
    # it once per case would cost more than the cases themselves.
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${ZQ_TEST_OUTPUT_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    if(T_LABELS)
      set_property(TEST ${name} PROPERTY LABELS ${T_LABELS})
    endif()
  else()
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${ZQ_TEST_OUTPUT_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${_properties})
  endif()
endfunction()
