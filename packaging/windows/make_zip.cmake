# Makes ZIP_DIR/ZIP_NAME.zip: a folder ZIP_NAME holding create.exe,
# apply.exe and quorvanta.exe from PROGRAMS_DIR, README.txt (from README,
# with the version filled in) and LICENSE.txt, both with Windows line ends.
# Run with cmake -P.
cmake_minimum_required(VERSION 3.20)

foreach(variable ZIP_NAME ZIP_DIR PROGRAMS_DIR README LICENSE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "make_zip.cmake needs -D ${variable}=...")
  endif()
endforeach()

string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" VERSION "${ZIP_NAME}")
set(stage "${ZIP_DIR}/zip-stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/${ZIP_NAME}")
foreach(program create.exe apply.exe quorvanta.exe)
  if(NOT EXISTS "${PROGRAMS_DIR}/${program}")
    message(FATAL_ERROR "${PROGRAMS_DIR}/${program} is missing")
  endif()
  file(COPY "${PROGRAMS_DIR}/${program}" DESTINATION "${stage}/${ZIP_NAME}")
endforeach()

function(write_windows_text source target)
  file(READ "${source}" text)
  string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${target}" "${text}")
endfunction()
write_windows_text("${README}" "${stage}/${ZIP_NAME}/README.txt")
write_windows_text("${LICENSE}" "${stage}/${ZIP_NAME}/LICENSE.txt")

file(REMOVE "${ZIP_DIR}/${ZIP_NAME}.zip")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ZIP_DIR}/${ZIP_NAME}.zip" --format=zip "${ZIP_NAME}"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "making ${ZIP_NAME}.zip failed")
endif()
file(REMOVE_RECURSE "${stage}")
message(STATUS "${ZIP_DIR}/${ZIP_NAME}.zip")
