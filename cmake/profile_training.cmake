# Runs the training workload through the instrumented module and hands its profile to the real
# module's objects. Called by the build as
#   cmake -DPYTHON=... -DMODULE_DIR=... -DSCRIPT=... -DFROM=... -DTO=... -DSTAMP=... -P this-file
# FROM is the object directory of the instrumented module, TO the directory of the real module's
# objects of the sources in src/; each profile file (one per source, named after its object)
# goes from one to the other under the same file name. The counters add up across runs, so the
# old ones go first. The workload runs three times, each with a hash seed of its own, fixed:
# the seed decides where keys meet in the store's index, and so which branches of its search
# are taken, and a profile of one seed alone lays those out for that seed's collisions. Fixed,
# the same sources give the same profile. Should a run fail, the real module is built without a
# profile, as an unprofiled build is: slower, never wrong.
file(GLOB_RECURSE old_counts "${FROM}/*.gcda" "${TO}/*.gcda")
if(old_counts)
  file(REMOVE ${old_counts})
endif()
foreach(seed 1 2 3)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${MODULE_DIR} PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1
            PYTHONHASHSEED=${seed} ${PYTHON} ${SCRIPT}
    RESULT_VARIABLE trained
    OUTPUT_VARIABLE said
    ERROR_VARIABLE said)
  if(NOT trained EQUAL 0)
    break()
  endif()
endforeach()
file(GLOB_RECURSE counts RELATIVE "${FROM}" "${FROM}/*.gcda")
if(NOT trained EQUAL 0 OR NOT counts)
  message(WARNING "corvane: the profile training run failed (${trained}); the module is built without a profile\n${said}")
  if(counts)
    list(TRANSFORM counts PREPEND "${FROM}/")
    file(REMOVE ${counts})
  endif()
else()
  file(MAKE_DIRECTORY "${TO}")
  foreach(f IN LISTS counts)
    get_filename_component(name "${f}" NAME)
    file(COPY_FILE "${FROM}/${f}" "${TO}/${name}")
  endforeach()
endif()
file(TOUCH "${STAMP}")
