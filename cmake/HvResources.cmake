# hv_resources(<target> FILES <file.strings|file.messages>...)
# Compiles string and message tables (format: platform/include/hvresource.h)
# into C++ with tools/rescomp and links it into <target>, which must be the
# module that owns them (a shared library or a program): the tables
# register under the identity of the module they are linked into.
include_guard(GLOBAL)
set(HV_RESCOMP ${CMAKE_CURRENT_LIST_DIR}/../tools/rescomp/rescomp.py)

function(hv_resources target)
  cmake_parse_arguments(A "" "" "FILES" ${ARGN})
  if(NOT A_FILES)
    message(FATAL_ERROR "hv_resources(${target}): no FILES")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE")
    message(FATAL_ERROR "hv_resources(${target}): the tables must be linked into a module (shared library or program), not a ${type}")
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(count TARGET ${target} PROPERTY HV_RESOURCE_SETS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR next "${count} + 1")
  set_property(TARGET ${target} PROPERTY HV_RESOURCE_SETS ${next})
  set(inputs)
  foreach(f IN LISTS A_FILES)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND inputs ${abs})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources${count}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND Python3::Interpreter ${HV_RESCOMP} -o ${out} ${inputs}
    DEPENDS ${inputs} ${HV_RESCOMP}
    COMMENT "Compiling the resource tables of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  if(NOT target STREQUAL "hv_platform_nls")
    target_link_libraries(${target} PRIVATE hv_platform_nls)
  endif()
endfunction()
