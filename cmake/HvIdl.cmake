# hv_idl(<target> <file.idl> [IMPORTS <hv_idl targets>...])
#
# Runs the interface compiler (tools/idlc) on <file.idl> and makes <target>,
# a static library of the generated type information.  Linking it gives
# the generated header <name>.h (its directory is a public include
# directory) and the tables that IDispatchImpl and the marshaling layer
# read.  IMPORTS names the hv_idl targets of the IDL files that this one
# imports (import "x.idl" / importlib("x.tlb")): their directories are
# searched for the imported files and their headers are built first.
# Generated files live in the build tree only.
include_guard(GLOBAL)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(HV_IDLC ${CMAKE_CURRENT_LIST_DIR}/../tools/idlc/idlc.py)
file(GLOB HV_IDLC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/../tools/idlc/idl/*.py)
set(HV_IDLC_MACRO_DIR ${CMAKE_CURRENT_LIST_DIR}/../platform/include)

function(hv_idl target idl)
  cmake_parse_arguments(A "" "" "IMPORTS" ${ARGN})
  get_filename_component(idl_abs ${idl} ABSOLUTE)
  get_filename_component(base ${idl} NAME_WE)
  get_filename_component(idl_dir ${idl_abs} DIRECTORY)
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target}_generated)
  set(header ${outdir}/${base}.h)
  set(typeinfo ${outdir}/${base}_typeinfo.cpp)
  set(search)
  foreach(imp IN LISTS A_IMPORTS)
    get_target_property(imp_dir ${imp} HV_IDL_SOURCE_DIR)
    if(NOT imp_dir)
      message(FATAL_ERROR "hv_idl(${target}): IMPORTS ${imp} is not an hv_idl target")
    endif()
    list(APPEND search -I ${imp_dir})
  endforeach()
  add_custom_command(
    OUTPUT ${header} ${typeinfo}
    COMMAND Python3::Interpreter ${HV_IDLC} ${search} -M ${HV_IDLC_MACRO_DIR}
            -o ${outdir} --depfile ${outdir}/${base}.d ${idl_abs}
    DEPENDS ${idl_abs} ${HV_IDLC} ${HV_IDLC_SOURCES}
    DEPFILE ${outdir}/${base}.d
    COMMENT "idlc ${idl}"
    VERBATIM)
  add_library(${target} STATIC ${typeinfo} ${header})
  _hv_common(${target})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${outdir}>)
  target_link_libraries(${target} PUBLIC hv_platform_com ${A_IMPORTS})
  set_target_properties(${target} PROPERTIES HV_IDL_SOURCE_DIR ${idl_dir} HV_IDL_HEADER ${header}
                                             HV_IDL_FILE ${idl_abs})
  if(A_IMPORTS)
    add_dependencies(${target} ${A_IMPORTS})
  endif()
  # Deliverables' headers are installed (cmake/HvInstall.cmake); those of
  # tests and benchmarks are not.
  if(NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/(tests|bench)(/|$)" AND NOT idl_abs MATCHES "/(tests|bench)/")
    set_property(GLOBAL APPEND PROPERTY HV_INSTALL_IDL_HEADERS ${header})
  endif()
endfunction()
