# Installs a build tree into a scratch prefix, checks what landed there, then builds and runs the
# consumers against it: through find_package(vncdrive) and through pkg-config.
# Run with cmake -P and the -D values that packaging/CMakeLists.txt passes.
cmake_minimum_required(VERSION 3.25)

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run_checked("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(libdir ${prefix}/${LIBDIR})
foreach(link libvncdrive.so libvncdrive.so.1)
  if(NOT IS_SYMLINK ${libdir}/${link})
    message(FATAL_ERROR "${libdir}/${link} is not a symbolic link")
  endif()
endforeach()
file(READ_SYMLINK ${libdir}/libvncdrive.so.1 soname_target)
if(NOT soname_target STREQUAL "libvncdrive.so.${EXPECTED_VERSION}")
  message(FATAL_ERROR "libvncdrive.so.1 points to ${soname_target}")
endif()
foreach(f ${libdir}/libvncdrive.so.${EXPECTED_VERSION} ${prefix}/${INCLUDEDIR}/vnc_client.h
          ${prefix}/${INCLUDEDIR}/vnc_client.hpp ${libdir}/pkgconfig/vncdrive.pc
          ${libdir}/cmake/vncdrive/vncdriveConfig.cmake)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
find_program(READELF readelf)
if(READELF)
  run_checked("readelf" ${READELF} -d ${libdir}/libvncdrive.so.${EXPECTED_VERSION})
  if(NOT last_output MATCHES "SONAME[^\n]*\\[libvncdrive\\.so\\.1\\]")
    message(FATAL_ERROR "the installed library lacks SONAME libvncdrive.so.1:\n${last_output}")
  endif()
endif()

# The installed tool finds the installed library through its relative run path.
if(TOOL)
  run_checked("running the installed tool" ${prefix}/bin/vncdrive --version)
  if(NOT last_output MATCHES "^vncdrive ${EXPECTED_VERSION}\n")
    message(FATAL_ERROR "the installed tool reports: ${last_output}")
  endif()
endif()
if(STATIC AND NOT EXISTS ${libdir}/libvncdrive.a)
  message(FATAL_ERROR "not installed: ${libdir}/libvncdrive.a")
endif()

# Consumers of a sanitizer build must carry the same runtime.
set(san_flags "")
if(SANITIZE)
  set(san_flags "-fsanitize=${SANITIZE}")
endif()

# find_package
run_checked("configuring the find_package consumer" ${CMAKE_COMMAND}
  -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer-build -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DEXPECTED_VERSION=${EXPECTED_VERSION}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_C_FLAGS=${san_flags}" "-DCMAKE_CXX_FLAGS=${san_flags}"
  "-DCMAKE_EXE_LINKER_FLAGS=${san_flags}")
run_checked("building the find_package consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)
set(consumers consumer_c consumer_cpp)
if(STATIC)
  list(APPEND consumers consumer_c_static)
endif()
foreach(exe ${consumers})
  run_checked("running ${exe}" ${WORK_DIR}/consumer-build/${exe})
  message(STATUS "${last_output}")
endforeach()

# pkg-config
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${libdir}/pkgconfig)
run_checked("pkg-config --modversion" ${PKG_CONFIG} --modversion vncdrive)
string(STRIP "${last_output}" pc_version)
if(NOT pc_version STREQUAL EXPECTED_VERSION)
  message(FATAL_ERROR "pkg-config reports version ${pc_version}")
endif()
run_checked("pkg-config --cflags --libs" ${PKG_CONFIG} --cflags --libs vncdrive)
string(STRIP "${last_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(san_list UNIX_COMMAND "${san_flags}")
set(version_def "-DVNCDRIVE_EXPECTED_VERSION=\"${EXPECTED_VERSION}\"")
run_checked("compiling the pkg-config consumer" ${C_COMPILER} ${san_list} ${version_def}
  ${CONSUMER_DIR}/consumer.c ${pc_flags} -o ${WORK_DIR}/consumer_pc)
run_checked("compiling the pkg-config C++17 consumer" ${CXX_COMPILER} -std=c++17 ${san_list}
  ${version_def} ${CONSUMER_DIR}/consumer.cpp ${pc_flags} -o ${WORK_DIR}/consumer_pc_cpp)
set(ENV{LD_LIBRARY_PATH} ${libdir})
foreach(exe consumer_pc consumer_pc_cpp)
  run_checked("running ${exe}" ${WORK_DIR}/${exe})
  message(STATUS "${last_output}")
endforeach()
