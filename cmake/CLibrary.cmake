# The settings every shared library of the project shares: it exports only
# the C functions its linker map lists, carries the C interface's version in
# its file name (libNAME.so.1, with libNAME.so as the link-time name) and is
# installed into the package's CMake export set.
#
#   zq_c_library(TARGET MAP_FILE [WINDOWS_PLAIN_NAME])
#
# WINDOWS_PLAIN_NAME: on Windows the DLL keeps its plain name (NAME.dll),
# with the import library libNAME.dll.a for MinGW's -l.
function(zq_c_library _target _map)
  cmake_parse_arguments(_arg "WINDOWS_PLAIN_NAME" "" "" ${ARGN})
  if(NOT WIN32)
    target_link_options(${_target} PRIVATE "-Wl,--version-script=${_map}" "-Wl,--no-undefined")
    set_target_properties(${_target} PROPERTIES LINK_DEPENDS ${_map} SOVERSION 1)
  elseif(_arg_WINDOWS_PLAIN_NAME)
    set_target_properties(${_target} PROPERTIES PREFIX "" IMPORT_PREFIX "lib"
                          ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  endif()
  install(TARGETS ${_target} EXPORT zq_audio_analytics_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()
