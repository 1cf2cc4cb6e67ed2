# What cmake --install puts outside the prefix's own tree: zq-watch as a
# system service (its systemd unit, its configuration in /etc/zq-watch/, its
# state folder /var/lib/zq-watch/, its user for systemd-sysusers) and, for a
# prefix under /opt, what lets the system find the install (commands in
# /usr/bin, the libraries in ld.so's search path, the GStreamer plugin and the
# Python package where Debian's GStreamer and python3 look).
#
# The folders follow the prefix given at install time, as GNUInstallDirs does:
#   /usr, /usr/local, /opt/*  /etc/zq-watch, /var/lib/zq-watch, and the unit in
#                             /lib/systemd/system (/etc/systemd/system for /usr/local)
#   any other prefix DIR      DIR/etc/zq-watch, DIR/var/lib/zq-watch, DIR/lib/systemd/system
# so an install into a folder of one's own never writes outside it.
set(ZQ_WATCH_BUILT OFF)
if(TARGET zq-watch)
  set(ZQ_WATCH_BUILT ON)
endif()
if(NOT CMAKE_CROSSCOMPILING)
  # Where Debian's GStreamer looks for plugins (the Debian package links the
  # plugin there).
  set(ZQ_GST_SYSTEM_PLUGIN_DIR "")
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND AND NOT CMAKE_CROSSCOMPILING)
    pkg_get_variable(ZQ_GST_SYSTEM_PLUGIN_DIR gstreamer-1.0 pluginsdir)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/SystemInstallScript.cmake.in
                 ${PROJECT_BINARY_DIR}/SystemInstallScript.cmake @ONLY)
  install(SCRIPT ${PROJECT_BINARY_DIR}/SystemInstallScript.cmake)
endif()
