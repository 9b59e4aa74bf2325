# Install rules: the platform libraries a COM client or server builds on,
# their public headers, the generated headers of the deliverables' IDL
# files, the COM modules and the registration program, with a CMake
# package (find_package(Halvorn): namespaced targets hv::platform_core ...
# hv::platform_atl) and pkg-config files.  Included once, at the end of the
# top-level CMakeLists.txt, when every target exists.
#
# Layout under the prefix:
#   include/halvorn/            platform headers and generated headers
#   lib/                        libhv_platform_*.so, COM modules
#   lib/cmake/Halvorn/          HalvornConfig.cmake, targets, version
#   lib/pkgconfig/              halvorn-platform.pc, halvorn-com.pc
#   bin/                        hvregsvr
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HV_INCLUDE_SUBDIR halvorn)
set(HV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Halvorn)
# Installed libraries find each other beside themselves; programs in ../lib.
set(_hv_lib_rpath "$ORIGIN")
set(_hv_bin_rpath "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

set(_hv_exported)
foreach(area core registry kernel nls com atl)
  if(TARGET hv_platform_${area})
    list(APPEND _hv_exported hv_platform_${area})
    set_target_properties(hv_platform_${area} PROPERTIES EXPORT_NAME platform_${area}
                                                         INSTALL_RPATH "${_hv_lib_rpath}")
  endif()
endforeach()
set_target_properties(hv_platform_headers PROPERTIES EXPORT_NAME platform_headers)
target_include_directories(hv_platform_headers INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${HV_INCLUDE_SUBDIR}>)

install(TARGETS hv_platform_headers ${_hv_exported} EXPORT HalvornTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${HV_INCLUDE_SUBDIR} FILES_MATCHING PATTERN "*.h")

# Generated headers and COM modules of the deliverables (hv_idl and
# hv_com_module record them; those of tests and benchmarks are not installed).
get_property(_hv_idl_headers GLOBAL PROPERTY HV_INSTALL_IDL_HEADERS)
if(_hv_idl_headers)
  install(FILES ${_hv_idl_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${HV_INCLUDE_SUBDIR})
endif()
get_property(_hv_modules GLOBAL PROPERTY HV_INSTALL_COM_MODULES)
foreach(m IN LISTS _hv_modules)
  set_target_properties(${m} PROPERTIES INSTALL_RPATH "${_hv_lib_rpath}")
  install(TARGETS ${m} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endforeach()
if(TARGET hvregsvr)
  set_target_properties(hvregsvr PROPERTIES INSTALL_RPATH "${_hv_bin_rpath}")
  install(TARGETS hvregsvr RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT HalvornTargets NAMESPACE hv:: DESTINATION ${HV_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/HalvornConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/HalvornConfig.cmake INSTALL_DESTINATION ${HV_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/HalvornConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/HalvornConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/HalvornConfigVersion.cmake
        DESTINATION ${HV_PACKAGE_DIR})

foreach(pc halvorn-platform halvorn-com)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The installed tree works for a client: install into a prefix inside the
# build tree, build a small client project with find_package against it,
# run the client (which also runs the installed hvregsvr).
if(HV_BUILD_TESTS)
  add_test(NAME install.client_builds_against_installed_tree
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DPREFIX=${PROJECT_BINARY_DIR}/install-test/prefix
                   -DCLIENT_SOURCE=${CMAKE_CURRENT_LIST_DIR}/install_client
                   -DCLIENT_BINARY=${PROJECT_BINARY_DIR}/install-test/client
                   -DSANITIZE=${HV_SANITIZE} -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${CMAKE_CURRENT_LIST_DIR}/HvInstallTest.cmake)
  set_tests_properties(install.client_builds_against_installed_tree PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()
