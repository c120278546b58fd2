# Runs the training workload through the instrumented module and hands its profile to the real
# module's objects. Called by the build as
#   cmake -DPYTHON=... -DMODULE_DIR=... -DSCRIPT=... -DFROM=... -DTO=... -DSTAMP=... -P this-file
# FROM and TO are the object directories of the instrumented and the real module; each profile
# file (one per source, named after its object) goes from one to the other under the same
# relative name. The counters add up across runs, so the old ones go first. Should the run fail,
# the real module is built without a profile, as an unprofiled build is: slower, never wrong.
file(GLOB_RECURSE old_counts "${FROM}/*.gcda" "${TO}/*.gcda")
if(old_counts)
  file(REMOVE ${old_counts})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${MODULE_DIR} PYTHONNOUSERSITE=1 PYTHONDONTWRITEBYTECODE=1
          ${PYTHON} ${SCRIPT}
  RESULT_VARIABLE trained
  OUTPUT_VARIABLE said
  ERROR_VARIABLE said)
file(GLOB_RECURSE counts RELATIVE "${FROM}" "${FROM}/*.gcda")
if(NOT trained EQUAL 0 OR NOT counts)
  message(WARNING "corvane: the profile training run failed (${trained}); the module is built without a profile\n${said}")
  if(counts)
    list(TRANSFORM counts PREPEND "${FROM}/")
    file(REMOVE ${counts})
  endif()
else()
  foreach(f IN LISTS counts)
    get_filename_component(dir "${TO}/${f}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(COPY_FILE "${FROM}/${f}" "${TO}/${f}")
  endforeach()
endif()
file(TOUCH "${STAMP}")
