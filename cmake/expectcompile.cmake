# Compiles SOURCE with -DLOCK_RULES_CASE=CASE. With EXPECTED empty the
# compile must succeed; otherwise it must fail and print EXPECTED.
execute_process(
  COMMAND ${COMPILER} ${FLAGS} -I${INCLUDE} -DLOCK_RULES_CASE=${CASE} ${SOURCE}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(EXPECTED STREQUAL "")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "case ${CASE} should compile:\n${output}")
  endif()
else()
  if(result EQUAL 0)
    message(FATAL_ERROR "case ${CASE} compiled; expected: ${EXPECTED}")
  endif()
  string(FIND "${output}" "${EXPECTED}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "case ${CASE} failed otherwise than with \"${EXPECTED}\":\n${output}")
  endif()
endif()
message(STATUS "case ${CASE}: as expected")
