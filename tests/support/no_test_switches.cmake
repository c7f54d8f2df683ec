# Fails when the program named by PROGRAM holds the name of a test-only switch.
file(STRINGS "${PROGRAM}" found REGEX "(KV|KESTROVA)_TEST_[A-Z_]+")
if(found)
  list(JOIN found "\n  " lines)
  message(FATAL_ERROR "${PROGRAM} names test-only switches:\n  ${lines}")
endif()
file(SIZE "${PROGRAM}" size)
message(STATUS "${PROGRAM}: ${size} bytes, no test-only switch")
