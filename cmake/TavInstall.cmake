# `cmake --install` puts the libraries, their public headers, the tools and a
# package configuration in place, so another project can
#   find_package(TavHostRuntime CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE tav::tav_runtime)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(tav_libraries tav_os tav_log tav_package tav_driver tav_rules tav_emulator tav_runtime tav_record)
install(TARGETS ${tav_libraries} tav_warnings EXPORT TavHostRuntimeTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
foreach(dir tav-os tav-log tav-package tav-driver tav-rules tav-emulator tav-runtime tav-record)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/TavHostRuntime)
install(EXPORT TavHostRuntimeTargets NAMESPACE tav:: DESTINATION ${config_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TavHostRuntimeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TavHostRuntimeConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavHostRuntimeConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavHostRuntimeConfig.cmake
              ${PROJECT_BINARY_DIR}/TavHostRuntimeConfigVersion.cmake
        DESTINATION ${config_dir})
