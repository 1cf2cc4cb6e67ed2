# zq_user_artefacts: everything a user of the build tree or of an install
# gets (the libraries, the tools, the GStreamer plugin and its example host,
# the model), without tests, benchmarks or fuzzers. The main job builds it;
# `cmake --install` and the README's commands then find every file they need.
# The targets are collected from the folders, so a new tool or library joins
# without being listed here; tests are left out by folder (tests/, bench/,
# fuzz/), by zq_add_test's mark, or by a name ending in _test or _bench.

# Appends to `out` the user-facing targets defined in `dir` and below it.
function(_zq_collect_user_targets dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(is_test ${t} ZQ_TEST_TARGET)
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    if(is_test OR excluded OR t MATCHES "_(test|bench)$")
      continue()
    endif()
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" OR t STREQUAL "zq_share_model")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${sub})
    if(rel MATCHES "^(tests|bench|fuzz|\\.\\.)(/|$)")
      continue()
    endif()
    _zq_collect_user_targets(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

_zq_collect_user_targets(${PROJECT_SOURCE_DIR} _zq_user_targets)
add_custom_target(zq_user_artefacts)
if(_zq_user_targets)
  add_dependencies(zq_user_artefacts ${_zq_user_targets})
endif()
