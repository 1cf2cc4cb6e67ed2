# zq_backend: the network backend interface, its factory and the TFLite backend.
set(_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(zq_backend INTERFACE)
target_link_libraries(zq_backend INTERFACE zq_serial zq_tflite_c zq_flatbuffers)
