# Runs one scenario with terminal-sim twice, each time on a fresh state
# directory: both runs must pass and print the same transcript.
#   cmake -DSIM=... -DSCRIPT=... -DSTATE=... [-DFLASHFS=... -DUSER_CFG=FILE] -P run_scenario.cmake
# With USER_CFG, the fresh state directory is made first (a run of an empty
# scenario) and FILE is put on its flash as "/user.cfg".
foreach(run a b)
  file(REMOVE_RECURSE ${STATE}-${run})
  if(USER_CFG)
    file(WRITE ${STATE}-${run}.empty.scn "")
    execute_process(COMMAND ${SIM} --state ${STATE}-${run} --script ${STATE}-${run}.empty.scn
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot make the state directory (exit ${rc}): ${err}")
    endif()
    execute_process(COMMAND ${FLASHFS} --state ${STATE}-${run} put ${USER_CFG} /user.cfg
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot put ${USER_CFG} on the flash (exit ${rc}): ${err}")
    endif()
  endif()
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
