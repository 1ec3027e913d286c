# Runs one fuzz target briefly from the seed corpus: a fresh scratch corpus each time
# (libFuzzer writes what it finds into its first corpus folder, never into SEEDS), and any
# failing input kept in WORK. The plain driver takes the same options.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus")
execute_process(
  COMMAND "${FUZZER}" -runs=20000 -max_total_time=20 -max_len=4096 -timeout=10
          "-artifact_prefix=${WORK}/" "${WORK}/corpus" "${SEEDS}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the input that failed is in ${WORK}")
endif()
