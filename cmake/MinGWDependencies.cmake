# Third-party pieces of the Windows cross-build (cmake/toolchains/mingw-w64-x86_64.cmake).
# Gives the same targets as the native branch of Dependencies.cmake:
#  - Boost, RapidJSON, FlatBuffers, CLI11 headers: the host's Debian headers
#    (platform-neutral), seen through a folder that holds nothing else, so the
#    host's C library headers never mix with MinGW's;
#  - Boost.Filesystem: compiled here from the Debian source of the installed
#    Boost version, unpacked by scripts/install-deps.sh; Boost.System is
#    header-only in this version;
#  - GoogleTest: compiled from Debian's googletest sources;
#  - flatc: the host's.
set(ZQ_BOOST_SOURCE_DIR ${ZQ_THIRD_PARTY_DIR}/boost-src/boost CACHE PATH "Unpacked Boost sources (Filesystem)")
set(_zq_fs_src ${ZQ_BOOST_SOURCE_DIR}/libs/filesystem/src)
if(NOT EXISTS ${_zq_fs_src}/operations.cpp)
  message(FATAL_ERROR "Boost.Filesystem sources not found in ${_zq_fs_src}: run scripts/install-deps.sh")
endif()

# zq_host_headers_link(NAME): makes the host header folder /usr/include/NAME
# visible under the build's host-headers/ folder.
set(_zq_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_zq_host_headers})
foreach(_zq_name boost rapidjson flatbuffers CLI)
  if(NOT EXISTS /usr/include/${_zq_name})
    message(FATAL_ERROR "/usr/include/${_zq_name} not found: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${_zq_name} ${_zq_host_headers}/${_zq_name} SYMBOLIC)
endforeach()

add_library(zq_boost_headers INTERFACE)
target_include_directories(zq_boost_headers SYSTEM INTERFACE ${_zq_host_headers})
# Static Boost, no auto-linking pragmas (MSVC-only anyway).
target_compile_definitions(zq_boost_headers INTERFACE BOOST_ALL_NO_LIB BOOST_FILESYSTEM_STATIC_LINK=1)

add_library(zq_boost_filesystem STATIC
  ${_zq_fs_src}/codecvt_error_category.cpp
  ${_zq_fs_src}/exception.cpp
  ${_zq_fs_src}/directory.cpp
  ${_zq_fs_src}/operations.cpp
  ${_zq_fs_src}/path.cpp
  ${_zq_fs_src}/path_traits.cpp
  ${_zq_fs_src}/portability.cpp
  ${_zq_fs_src}/unique_path.cpp
  ${_zq_fs_src}/utf8_codecvt_facet.cpp
  ${_zq_fs_src}/windows_file_codecvt.cpp)
target_include_directories(zq_boost_filesystem PRIVATE ${_zq_fs_src})
target_compile_definitions(zq_boost_filesystem PRIVATE BOOST_FILESYSTEM_SOURCE BOOST_FILESYSTEM_HAS_BCRYPT)
target_compile_options(zq_boost_filesystem PRIVATE -w)
target_link_libraries(zq_boost_filesystem PUBLIC zq_boost_headers PRIVATE bcrypt)

add_library(Boost::headers ALIAS zq_boost_headers)
add_library(Boost::system ALIAS zq_boost_headers)
add_library(Boost::filesystem ALIAS zq_boost_filesystem)

add_library(zq_flatbuffers INTERFACE)
target_include_directories(zq_flatbuffers SYSTEM INTERFACE ${_zq_host_headers})
find_program(ZQ_FLATC flatc REQUIRED)
add_library(zq_rapidjson INTERFACE)
target_include_directories(zq_rapidjson SYSTEM INTERFACE ${_zq_host_headers})
add_library(zq_cli11 INTERFACE)
target_include_directories(zq_cli11 SYSTEM INTERFACE ${_zq_host_headers})

if(ZQ_BUILD_TESTS)
  set(ZQ_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
  if(NOT EXISTS ${ZQ_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${ZQ_GOOGLETEST_SOURCE_DIR}: run scripts/install-deps.sh")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZQ_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# zq_make_import_library(DLL DEST_DIR OUT_VAR): writes DEST_DIR/lib<name>.dll.a,
# the import library of a DLL that ships without one for MinGW, from the
# DLL's own export table (gendef, dlltool); OUT_VAR receives its path.
find_program(ZQ_GENDEF gendef REQUIRED)
find_program(ZQ_DLLTOOL ${ZQ_MINGW_TRIPLET}-dlltool REQUIRED)
function(zq_make_import_library dll dest_dir out_var)
  get_filename_component(_name ${dll} NAME_WE)
  set(_work ${PROJECT_BINARY_DIR}/implib-${_name})
  set(_implib ${dest_dir}/lib${_name}.dll.a)
  file(MAKE_DIRECTORY ${_work} ${dest_dir})
  execute_process(COMMAND ${ZQ_GENDEF} - ${dll} OUTPUT_FILE ${_work}/${_name}.def
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gendef failed on ${dll}")
  endif()
  get_filename_component(_dll_name ${dll} NAME)
  execute_process(COMMAND ${ZQ_DLLTOOL} --input-def ${_work}/${_name}.def --dllname ${_dll_name}
                          --output-lib ${_implib}
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dlltool failed on ${_work}/${_name}.def")
  endif()
  set(${out_var} ${_implib} PARENT_SCOPE)
endfunction()
