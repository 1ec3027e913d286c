# Runs one fuzzer briefly from the seed corpus: a fresh scratch corpus each time (the
# fuzzer writes what it finds into its first corpus directory, never into SEEDS), and any
# crash input kept in WORK.
if(NOT EXISTS "${FUZZER}")
  message("${FUZZER} is not built (scripts/build.sh fuzz builds it)")
  return()
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus")
execute_process(
  COMMAND "${FUZZER}" -runs=20000 -max_total_time=20 -max_len=4096 "-artifact_prefix=${WORK}/"
          "${WORK}/corpus" "${SEEDS}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the input that failed is in ${WORK}")
endif()
