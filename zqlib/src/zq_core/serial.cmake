# zq_serial: byte streams, scrambling, container, document, JSON, network spec.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(zq_serial INTERFACE)
target_link_libraries(zq_serial INTERFACE zq_core zq_rapidjson)
