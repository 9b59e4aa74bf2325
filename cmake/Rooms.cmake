# hv_add_subrooms(): adds every direct subdirectory that has a
# CMakeLists.txt, in name order, so that a new area needs no edit here.
include_guard(GLOBAL)
function(hv_add_subrooms)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(c IN LISTS children)
    get_filename_component(d ${c} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()
