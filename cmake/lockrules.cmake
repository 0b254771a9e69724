# Tests of the thread-safety build itself: tests/lockrules/lockrules.cpp
# compiled once per case with the flags of the build, case 0 expected to
# compile and the others to fail with the diagnostic given for them.
set(STONEWICK_LOCK_RULE_CASES
  "0|"
  "1|writing variable 'm_balance' requires holding mutex 'm_mutex'"
  "2|mutex 'm_ledger_mutex' must be acquired before 'm_mutex'"
  "3|calling function 'addHeld' requires holding mutex 'm_mutex'"
  "4|cannot call function 'balance' while mutex 'm_mutex' is held")
foreach(entry ${STONEWICK_LOCK_RULE_CASES})
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} case)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${entry}" ${after} -1 expected)
  add_test(NAME lock_rules_case_${case}
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER}
            "-DFLAGS=-std=c++17;-fsyntax-only;${STONEWICK_WARNINGS}"
            -DINCLUDE=${CMAKE_SOURCE_DIR}/src/base
            -DSOURCE=${CMAKE_SOURCE_DIR}/tests/lockrules/lockrules.cpp
            -DCASE=${case} "-DEXPECTED=${expected}"
            -P ${CMAKE_SOURCE_DIR}/cmake/expectcompile.cmake)
  set_tests_properties(lock_rules_case_${case} PROPERTIES LABELS lockrules)
endforeach()

# What the analysis must see: every file of src/, in the layers' libraries
# and the entry point.
add_custom_target(stonewick_lock_checked)
foreach(layer ${STONEWICK_LAYERS})
  add_dependencies(stonewick_lock_checked stonewick_${layer})
endforeach()
add_dependencies(stonewick_lock_checked stonewickserver)
