# Configures, builds and runs packaging/tests/subproject against this source tree.
cmake_minimum_required(VERSION 3.25)
function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()
file(REMOVE_RECURSE ${WORK_DIR})
run_checked("configuring the parent project" ${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}
  -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DVNCDRIVE_SOURCE_DIR=${SOURCE_DIR} -DEXPECTED_VERSION=${EXPECTED_VERSION})
run_checked("building the parent project" ${CMAKE_COMMAND} --build ${WORK_DIR} --target consumer_cpp)
run_checked("running its consumer" ${WORK_DIR}/consumer_cpp)
message(STATUS "${last_output}")
