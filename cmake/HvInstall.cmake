# Install rules, derived from what the rooms declare: every shared library
# and program declared with hv_library, hv_com_module or hv_program outside
# the test, benchmark, fuzz and example folders (Hv.cmake records them), the
# imaging library and its header, the platform headers and the generated
# headers of the deliverables' IDL files.  Included once, at the end of the
# top-level CMakeLists.txt, when every target exists.
#
# Layout under the prefix (libdir is lib/<multiarch> on Debian):
#   include/halvorn/            platform headers, generated headers, rasterkit.h
#   <libdir>/                   libhv_platform_*.so.8, librasterkit.so.8
#                               (versioned, with SONAMEs; exported to CMake)
#   <libdir>/halvorn/           the private folder: COM modules, the SSPI
#                               provider, the engine stand-ins (the local
#                               engine duzezara.exe among them) and the OCR
#                               host programs that COM starts
#                               (GetSystemDirectoryW names this folder)
#   <libdir>/cmake/Halvorn/     HalvornConfig.cmake, targets, version
#   <libdir>/pkgconfig/         halvorn-platform.pc, halvorn-com.pc,
#                               halvorn-rasterkit.pc
#   bin/                        hvregsvr and the other user programs
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HV_INCLUDE_SUBDIR halvorn)
set(HV_PRIVATE_SUBDIR halvorn)
set(HV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Halvorn)
set(_hv_private_dir ${CMAKE_INSTALL_LIBDIR}/${HV_PRIVATE_SUBDIR})
file(RELATIVE_PATH _hv_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

get_property(_hv_libraries GLOBAL PROPERTY HV_INSTALL_LIBRARIES)
get_property(_hv_programs GLOBAL PROPERTY HV_INSTALL_PROGRAMS)
if(TARGET rasterkit)
  list(APPEND _hv_libraries rasterkit)
endif()

# hv::platform (every platform area, as the project's own programs link it)
# and hv::platform_headers are exported beside the public libraries; the
# package exports nothing else (a consumer links only those).
set(_hv_exported hv_platform_headers hv_platform)
set(_hv_private_libraries)
foreach(t IN LISTS _hv_libraries)
  get_target_property(private ${t} HV_INSTALL_PRIVATE)
  get_target_property(com_module ${t} HV_COM_MODULE)
  if(private OR com_module)
    list(APPEND _hv_private_libraries ${t})
  endif()
endforeach()
foreach(t IN LISTS _hv_libraries)
  get_target_property(private ${t} HV_INSTALL_PRIVATE)
  get_target_property(com_module ${t} HV_COM_MODULE)
  if(com_module)
    # Found through the registry: no version, found beside the public
    # libraries one folder up.
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/..")
    install(TARGETS ${t} LIBRARY DESTINATION ${_hv_private_dir})
  elseif(private)
    # Loaded by name (engines, the security provider): no version, not
    # exported.
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/..")
    install(TARGETS ${t} LIBRARY DESTINATION ${_hv_private_dir})
  else()
    # A private library a public one links (the raster engine under
    # rasterkit) is named by its file, so that the export does not refer to
    # its target; the build still waits for it and relinks on its change.
    get_target_property(links ${t} LINK_LIBRARIES)
    if(links)
      set(renamed)
      foreach(l IN LISTS links)
        if(l IN_LIST _hv_private_libraries)
          list(APPEND renamed "$<TARGET_LINKER_FILE:${l}>")
          add_dependencies(${t} ${l})
          set_property(TARGET ${t} APPEND PROPERTY LINK_DEPENDS "$<TARGET_LINKER_FILE:${l}>")
        else()
          list(APPEND renamed "${l}")
        endif()
      endforeach()
      set_target_properties(${t} PROPERTIES LINK_LIBRARIES "${renamed}")
    endif()
    string(REGEX REPLACE "^hv_" "" export_name ${t})
    set_target_properties(${t} PROPERTIES EXPORT_NAME ${export_name}
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
      INSTALL_RPATH "$ORIGIN;$ORIGIN/${HV_PRIVATE_SUBDIR}")
    list(APPEND _hv_exported ${t})
  endif()
endforeach()
foreach(t IN LISTS _hv_programs)
  get_target_property(skip ${t} HV_NO_INSTALL)
  if(skip)
    continue()
  endif()
  get_target_property(private ${t} HV_INSTALL_PRIVATE)
  if(private)
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/..")
    install(TARGETS ${t} RUNTIME DESTINATION ${_hv_private_dir})
  else()
    set_target_properties(${t} PROPERTIES
      INSTALL_RPATH "$ORIGIN/${_hv_bin_to_lib};$ORIGIN/${_hv_bin_to_lib}/${HV_PRIVATE_SUBDIR}")
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Source-tree include folders hold only for the build tree; the installed
# targets take include/halvorn instead.
foreach(t IN LISTS _hv_libraries)
  get_target_property(dirs ${t} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT dirs)
    continue()
  endif()
  set(wrapped)
  foreach(d IN LISTS dirs)
    if(d MATCHES "^\\$<")
      list(APPEND wrapped "${d}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${d}>")
    endif()
  endforeach()
  set_target_properties(${t} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endforeach()

set_target_properties(hv_platform_headers PROPERTIES EXPORT_NAME platform_headers)
set_target_properties(hv_platform PROPERTIES EXPORT_NAME platform)
target_include_directories(hv_platform_headers INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${HV_INCLUDE_SUBDIR}>)
if(TARGET rasterkit)
  target_include_directories(rasterkit INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${HV_INCLUDE_SUBDIR}>)
  install(FILES ${PROJECT_SOURCE_DIR}/rasterkit/include/rasterkit.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${HV_INCLUDE_SUBDIR})
endif()

install(TARGETS ${_hv_exported} EXPORT HalvornTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${HV_INCLUDE_SUBDIR} FILES_MATCHING PATTERN "*.h")

# Generated headers of the deliverables (hv_idl records them; those of tests
# and benchmarks are not installed).
get_property(_hv_idl_headers GLOBAL PROPERTY HV_INSTALL_IDL_HEADERS)
if(_hv_idl_headers)
  install(FILES ${_hv_idl_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${HV_INCLUDE_SUBDIR})
endif()

install(EXPORT HalvornTargets NAMESPACE hv:: DESTINATION ${HV_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/HalvornConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/HalvornConfig.cmake INSTALL_DESTINATION ${HV_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/HalvornConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/HalvornConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/HalvornConfigVersion.cmake
        DESTINATION ${HV_PACKAGE_DIR})

# pkg-config files find the prefix relative to themselves, so that the tree
# works under any prefix and on the multiarch layout (lib/x86_64-linux-gnu).
set(_hv_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH HV_PC_TO_PREFIX /${_hv_pc_dir} /)
string(REGEX REPLACE "/$" "" HV_PC_TO_PREFIX "${HV_PC_TO_PREFIX}")
set(HV_PLATFORM_PC_LIBS "")
foreach(area atl com rpc net gdi wmi nls kernel registry core)
  if(TARGET hv_platform_${area} AND NOT area MATCHES "^(atl|com|rpc)$")
    string(APPEND HV_PLATFORM_PC_LIBS " -lhv_platform_${area}")
  endif()
endforeach()
set(_hv_pcs halvorn-platform halvorn-com)
if(TARGET rasterkit)
  list(APPEND _hv_pcs halvorn-rasterkit)
endif()
foreach(pc IN LISTS _hv_pcs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${_hv_pc_dir})
endforeach()

# The installed tree works for a client, as a user meets it: install into a
# prefix inside the build tree, build a small client project against it
# with find_package and again with pkg-config (with clang and -Wextra
# -Werror when clang is there), and run both clients.
if(HV_BUILD_TESTS)
  find_program(HV_CLANGXX clang++)
  string(REPLACE ";" "," _hv_install_test_sanitize "${HV_SANITIZE}")
  add_test(NAME install.client_builds_against_installed_tree
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DPREFIX=${PROJECT_BINARY_DIR}/install-test/prefix
                   -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                   -DMANIFEST=${CMAKE_CURRENT_LIST_DIR}/installed-files.txt
                   -DCLIENT_SOURCE=${CMAKE_CURRENT_LIST_DIR}/install_client
                   -DCLIENT_BINARY=${PROJECT_BINARY_DIR}/install-test/client
                   -DCLANGXX=${HV_CLANGXX}
                   -DSANITIZE=${_hv_install_test_sanitize} -DCXX=${CMAKE_CXX_COMPILER}
                   -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${CMAKE_CURRENT_LIST_DIR}/HvInstallTest.cmake)
  # Started first: it is one of the longest tests.
  set_tests_properties(install.client_builds_against_installed_tree PROPERTIES
                       TIMEOUT 600 COST 600 LABELS install)
endif()
