# ZQ_SANITIZE=address builds everything with ASan+UBSan, ZQ_SANITIZE=thread with TSan.
# ZQ_SANITIZE_FLAGS holds the flags for programs built outside this tree
# against its libraries (the installed-package test).
set(ZQ_SANITIZE_FLAGS "")
if(ZQ_SANITIZE STREQUAL "address")
  set(ZQ_SANITIZE_FLAGS "-fsanitize=address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZQ_SANITIZE STREQUAL "thread")
  set(ZQ_SANITIZE_FLAGS "-fsanitize=thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZQ_SANITIZE must be empty, 'address' or 'thread'")
endif()
