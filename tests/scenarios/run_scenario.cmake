# Runs one scenario with terminal-sim twice, each time on a fresh state
# directory: both runs must pass and print the same transcript.
#   cmake -DSIM=... -DSCRIPT=... -DSTATE=... -P run_scenario.cmake
foreach(run a b)
  file(REMOVE_RECURSE ${STATE}-${run})
  execute_process(COMMAND ${SIM} --state ${STATE}-${run} --script ${SCRIPT}
                  RESULT_VARIABLE rc_${run} OUTPUT_VARIABLE out_${run} ERROR_VARIABLE err_${run})
endforeach()
message("${out_a}")
if(NOT rc_a EQUAL 0)
  message(FATAL_ERROR "scenario failed (exit ${rc_a}): ${err_a}")
endif()
if(NOT rc_b EQUAL 0)
  message(FATAL_ERROR "second run failed (exit ${rc_b}): ${out_b}${err_b}")
endif()
if(NOT out_a STREQUAL out_b)
  file(WRITE ${STATE}-a.transcript "${out_a}")
  file(WRITE ${STATE}-b.transcript "${out_b}")
  message(FATAL_ERROR "two runs printed different transcripts: ${STATE}-a.transcript, ${STATE}-b.transcript")
endif()
