# The Debian package of the whole project: `cpack -G DEB` in the build folder
# (or `cmake --build build --target package`) writes
# zq-audio_<version>_amd64.deb holding what cmake --install installs under
# /opt/zq-audio (libraries, tools, models, plugin, Python package, headers)
# plus what cmake/SystemInstall.cmake adds for a system (the zq-watch unit,
# /etc/zq-watch/zq-watch.yaml, /var/lib/zq-watch, the commands in /usr/bin,
# the plugin and the Python package where Debian looks). Its dependencies are
# dpkg-shlibdeps' (every library a binary needs) and the fixed ones below.
# Its scripts (packaging/debian/) make the user zq-watch and run ldconfig; the
# service is not started until its configuration names real cameras.
if(CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
# cpack (and the install target) take what is built, without building the
# tests first: the package holds what zq_user_artefacts, the main job's
# target, builds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zq-audio")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "zq_audio_analytics")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio event detection: loud and classified sounds from cameras and microphones")
set(CPACK_PACKAGE_DESCRIPTION
  "Loud sounds over an adaptive noise floor and sounds a TensorFlow Lite network classifies (alarm, siren,\n"
  "glass breaking, bang, dog bark, scream, speech), for cameras, recorders and monitoring services: the C\n"
  "libraries, zq-detect, zq-container, zq-watch (many cameras over MQTT, as a systemd service), the GStreamer\n"
  "element zqaudiodetect, the Python package zq_audio and the bundled street and home models.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/zq-audio")
set(CPACK_INSTALL_PREFIX "/opt/zq-audio")
# The install runs with DESTDIR, so that what goes to /etc, /var and /usr
# lands in the package and not on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zq_audio_analytics developers <zq-audio@localhost>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The bundled TensorFlow Lite library is found beside the engine.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
# What no binary links but the package uses: python3 for the Python package,
# adduser for the service's user, GStreamer's base plugins for zq-watch's
# decoding (uridecodebin, audioconvert, audioresample).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, adduser, gstreamer1.0-plugins-base")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gstreamer1.0-plugins-good, gstreamer1.0-libav, gstreamer1.0-tools, python3-numpy")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-distributed, python3-tqdm, mosquitto-clients, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(_zq_debian ${PROJECT_BINARY_DIR}/debian-control)
file(MAKE_DIRECTORY ${_zq_debian})
foreach(_zq_script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${_zq_script} ${_zq_debian}/${_zq_script} COPYONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
# The administrator's configuration survives upgrades and is asked about.
file(WRITE ${_zq_debian}/conffiles "/etc/zq-watch/zq-watch.yaml\n/etc/ld.so.conf.d/zq-audio.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_zq_debian}/postinst;${_zq_debian}/prerm;${_zq_debian}/postrm;${_zq_debian}/conffiles")
# The copyright file Debian packages carry: the project's licence and what
# the package bundles under other terms.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${_zq_debian}/copyright @ONLY)
if(EXISTS ${ZQ_THIRD_PARTY_DIR}/pffft-wasm/package/COPYING)
  file(READ ${ZQ_THIRD_PARTY_DIR}/pffft-wasm/package/COPYING _zq_pffft_copying)
  string(REGEX REPLACE "\n" "\n " _zq_pffft_copying "${_zq_pffft_copying}")
  string(REGEX REPLACE "\n \n" "\n .\n" _zq_pffft_copying "${_zq_pffft_copying}")
  file(APPEND ${_zq_debian}/copyright "\nFiles: opt/zq-audio/lib/libzq_audio_analytics.so.*\nComment: PFFFT, compiled into the engine\nLicense: BSD-like (FFTPACK)\n ${_zq_pffft_copying}\n")
endif()
# (cmake/SystemInstallScript.cmake.in installs it into the package.)
include(CPack)
