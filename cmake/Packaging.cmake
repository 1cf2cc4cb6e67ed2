# Installs the public header, a CMake package (find_package(zq_audio_analytics)
# gives the imported targets zq_audio_analytics::zq_audio_analytics and, with
# the tools, zq_audio_analytics::zq_events) and pkg-config files
# (zq_audio_analytics, zq_events). Libraries, tools and the model install
# from their folders.
include(CMakePackageConfigHelpers)
install(FILES ${PROJECT_SOURCE_DIR}/audio_analytics/include/zq_audio_analytics.h
              ${PROJECT_SOURCE_DIR}/memory/zq_memory.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zq)
install(EXPORT zq_audio_analytics_targets
  NAMESPACE zq_audio_analytics::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zq_audio_analytics)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zq_audio_analyticsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zq_audio_analyticsConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zq_audio_analytics)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zq_audio_analyticsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zq_audio_analyticsConfig.cmake
              ${PROJECT_BINARY_DIR}/zq_audio_analyticsConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zq_audio_analytics)
configure_file(${PROJECT_SOURCE_DIR}/cmake/zq_audio_analytics.pc.in
  ${PROJECT_BINARY_DIR}/zq_audio_analytics.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zq_audio_analytics.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(TARGET zq_events_shared)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zq_events.pc.in ${PROJECT_BINARY_DIR}/zq_events.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/zq_events.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# The default model (the street model): the trained container from model/
# when it is there, otherwise the placeholder that
# tools/zq_detect/zq_test_model.cpp writes at build time.
set(ZQ_MODEL_CONTAINER ${PROJECT_SOURCE_DIR}/model/zq_audio.bin CACHE FILEPATH "Container installed as share/zq_audio.bin")
set(ZQ_SHARE_MODEL ${ZQ_SHARE_DIR}/zq_audio.bin)
# The home model (a baby crying in the siren's place), selected by its
# folder share/home; installed beside the default when model/home/ has one.
set(ZQ_HOME_MODEL_CONTAINER ${PROJECT_SOURCE_DIR}/model/home/zq_audio.bin CACHE FILEPATH
    "Container installed as share/home/zq_audio.bin")
set(ZQ_SHARE_HOME_MODEL ${ZQ_SHARE_DIR}/home/zq_audio.bin)
set(_zq_share_models)
if(EXISTS ${ZQ_MODEL_CONTAINER})
  add_custom_command(OUTPUT ${ZQ_SHARE_MODEL}
    COMMAND ${CMAKE_COMMAND} -E copy ${ZQ_MODEL_CONTAINER} ${ZQ_SHARE_MODEL}
    DEPENDS ${ZQ_MODEL_CONTAINER}
    COMMENT "Copying the bundled model to share/zq_audio.bin")
  list(APPEND _zq_share_models ${ZQ_SHARE_MODEL})
  set(ZQ_MODEL_IS_PLACEHOLDER OFF)
elseif(TARGET zq-test-model)
  add_custom_command(OUTPUT ${ZQ_SHARE_MODEL}
    COMMAND zq-test-model ${ZQ_SHARE_MODEL}
    DEPENDS zq-test-model
    COMMENT "Writing the placeholder model to share/zq_audio.bin")
  list(APPEND _zq_share_models ${ZQ_SHARE_MODEL})
  set(ZQ_MODEL_IS_PLACEHOLDER ON)
endif()
if(EXISTS ${ZQ_HOME_MODEL_CONTAINER})
  add_custom_command(OUTPUT ${ZQ_SHARE_HOME_MODEL}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZQ_SHARE_DIR}/home
    COMMAND ${CMAKE_COMMAND} -E copy ${ZQ_HOME_MODEL_CONTAINER} ${ZQ_SHARE_HOME_MODEL}
    DEPENDS ${ZQ_HOME_MODEL_CONTAINER}
    COMMENT "Copying the home model to share/home/zq_audio.bin")
  list(APPEND _zq_share_models ${ZQ_SHARE_HOME_MODEL})
  install(FILES ${ZQ_SHARE_HOME_MODEL} DESTINATION share/home)
endif()
# One target for the models in share/: what the tools, the element and the
# tests load, and what zq_user_artefacts builds.
if(_zq_share_models)
  add_custom_target(zq_share_model ALL DEPENDS ${_zq_share_models})
endif()
install(FILES ${ZQ_SHARE_MODEL} DESTINATION share OPTIONAL)
