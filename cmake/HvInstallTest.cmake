# Run by CTest (cmake -P): installs the build into PREFIX, checks the
# layout and that nothing is installed that MANIFEST does not list, then builds the client project CLIENT_SOURCE against the installed
# tree twice, through find_package and through pkg-config (with clang++ and
# -Wall -Wextra -Werror when clang++ is there and no sanitizer is used, so
# that the installed headers compile cleanly for another compiler), and runs
# both clients.
foreach(v BUILD_DIR PREFIX LIBDIR MANIFEST CLIENT_SOURCE CLIENT_BINARY GENERATOR)
  if(NOT ${v})
    message(FATAL_ERROR "HvInstallTest: ${v} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX} ${CLIENT_BINARY})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

# The layout a user relies on: versioned public libraries, the private
# folder with the modules that are found by name or through the registry.
set(lib ${PREFIX}/${LIBDIR})
foreach(f ${lib}/libhv_platform_core.so.8 ${lib}/libhv_platform_net.so.8 ${lib}/librasterkit.so.8
          ${lib}/halvorn/librepoclient.so ${lib}/halvorn/libsecur32.so ${lib}/halvorn/libhvrasterengine.so.8
          ${lib}/pkgconfig/halvorn-platform.pc ${lib}/pkgconfig/halvorn-rasterkit.pc
          ${PREFIX}/include/halvorn/rasterkit.h ${PREFIX}/include/halvorn/repoclient.h ${PREFIX}/bin/hvregsvr)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The public libraries depend on versioned names only (a private library
# they link is versioned too), so that a later package's library of the
# same name cannot stand in for the one they were built against.
file(GLOB public_libraries ${lib}/lib*.so.8)
foreach(l IN LISTS public_libraries)
  execute_process(COMMAND objdump -p ${l} RESULT_VARIABLE rc OUTPUT_VARIABLE dynamic ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump cannot read ${l}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dynamic}")
  foreach(n IN LISTS needed)
    if(n MATCHES "\\.so$")
      message(FATAL_ERROR "${l} depends on an unversioned library: ${n}")
    endif()
  endforeach()
endforeach()

# Nothing else: every installed file is one the package means to hold
# (MANIFEST lists them), so that a test program or a stray file does not
# ship.
file(STRINGS ${MANIFEST} entries REGEX "^[^#]")
set(patterns)
foreach(e IN LISTS entries)
  string(REPLACE "<libdir>" "${LIBDIR}" e "${e}")
  # File names hold letters, digits and ._+- only: the dot and the plus are
  # the regex's own.
  string(REPLACE "." "\\." re "${e}")
  string(REPLACE "+" "\\+" re "${re}")
  string(REPLACE "*" "[^/]*" re "${re}")
  list(APPEND patterns "^${re}$")
  if(NOT e MATCHES "[*]" AND NOT EXISTS ${PREFIX}/${e} AND NOT IS_SYMLINK ${PREFIX}/${e})
    message(FATAL_ERROR "listed in ${MANIFEST} but not installed: ${e}")
  endif()
endforeach()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
set(unexpected)
foreach(f IN LISTS installed)
  set(known FALSE)
  foreach(re IN LISTS patterns)
    if(f MATCHES "${re}")
      set(known TRUE)
      break()
    endif()
  endforeach()
  if(NOT known)
    list(APPEND unexpected ${f})
  endif()
endforeach()
if(unexpected)
  list(JOIN unexpected "\n  " text)
  message(FATAL_ERROR "installed but not in ${MANIFEST}:\n  ${text}")
endif()

set(flags "")
if(SANITIZE)
  string(REPLACE ";" "," san "${SANITIZE}")
  set(flags "-fsanitize=${san}")
endif()
set(module ${lib}/halvorn/librepoclient.so)
# The clients' work folders (their registries and runtime folders) lie
# deeper than a socket address holds, as a checkout can: local servers and
# pipes must still be reached there.
set(deep work-in-a-folder-deeper-than-a-unix-socket-address-holds-as-checkouts-can-be)

# Through CMake.
# A sanitized tree's libraries need the sanitizers' runtimes of their own
# compiler, which the client's link brings: the client is built with it.
set(client_compiler)
if(SANITIZE)
  set(client_compiler -DCMAKE_CXX_COMPILER=${CXX})
endif()
run(${CMAKE_COMMAND} -S ${CLIENT_SOURCE} -B ${CLIENT_BINARY}/cmake -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${PREFIX}
    ${client_compiler} -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_EXE_LINKER_FLAGS=${flags})
run(${CMAKE_COMMAND} --build ${CLIENT_BINARY}/cmake)
run(${CLIENT_BINARY}/cmake/hv_install_client ${PREFIX}/bin/hvregsvr ${module} ${CLIENT_BINARY}/cmake/${deep})

# Through pkg-config.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs halvorn-com halvorn-rasterkit
                RESULT_VARIABLE rc OUTPUT_VARIABLE pc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know the installed package")
endif()
separate_arguments(pc UNIX_COMMAND "${pc}")
set(compiler c++)
if(SANITIZE)
  set(compiler ${CXX})
endif()
set(strict -Wall -Wextra)
if(CLANGXX AND NOT SANITIZE)
  set(compiler ${CLANGXX})
  list(APPEND strict -Werror)
endif()
file(MAKE_DIRECTORY ${CLIENT_BINARY}/pkg-config)
set(out ${CLIENT_BINARY}/pkg-config/hv_install_client)
run(${compiler} ${strict} ${flags} ${CLIENT_SOURCE}/main.cpp -o ${out} ${pc} -Wl,-rpath,${lib} -pthread)
run(${out} ${PREFIX}/bin/hvregsvr ${module} ${CLIENT_BINARY}/pkg-config/${deep})
message(STATUS "installed-tree clients ran")
