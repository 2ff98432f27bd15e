# Run by ctest (cmake -P): no source of the engines, the job layer or the
# tree mode beside it
# includes a front end's header. The link of quorvanta_engine_closure
# catches a call into the front ends' library; this catches what a header
# alone could carry in (a message's words, an inline use of the console).
file(GLOB_RECURSE sources
     ${SOURCE_DIR}/src/platform/* ${SOURCE_DIR}/src/common/* ${SOURCE_DIR}/src/patchfile/*
     ${SOURCE_DIR}/src/builder/* ${SOURCE_DIR}/src/jobs/* ${SOURCE_DIR}/src/tree/*)
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"(frontend|driver|cli|capi)/")
  foreach(line IN LISTS includes)
    string(APPEND found "\n  ${source}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "an engine includes a front end's header:${found}")
endif()
