# quorvanta_windows_resources(TARGET NAME <name> FILE <file.exe> DESCRIPTION <text>)
# gives a Windows program its resources: the manifest (UTF-8 as its code
# page, DPI awareness, the common controls of the running Windows, the
# versions it is made for), the icon, and the version information with the
# product, version, description and the copyright line of LICENSE. From
# packaging/windows/program.rc.in and program.manifest.in.
set(QUORVANTA_RESOURCE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows)

function(quorvanta_windows_resources target)
  cmake_parse_arguments(ARG "" "NAME;FILE;DESCRIPTION" "" ${ARGN})
  set(QUORVANTA_RESOURCE_NAME ${ARG_NAME})
  set(QUORVANTA_RESOURCE_FILE ${ARG_FILE})
  set(QUORVANTA_RESOURCE_DESCRIPTION ${ARG_DESCRIPTION})
  set(QUORVANTA_RESOURCE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  string(REPLACE "." "," QUORVANTA_RESOURCE_VERSION_COMMAS ${QUORVANTA_RESOURCE_VERSION})
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE QUORVANTA_RESOURCE_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
  string(REGEX REPLACE "^Copyright \\(c\\) [0-9]+ " "" QUORVANTA_RESOURCE_COMPANY "${QUORVANTA_RESOURCE_COPYRIGHT}")
  set(QUORVANTA_RESOURCE_ICON ${QUORVANTA_RESOURCE_SOURCE_DIR}/quorvanta.ico)

  set(folder ${CMAKE_CURRENT_BINARY_DIR}/resources)
  set(QUORVANTA_RESOURCE_MANIFEST ${folder}/${ARG_NAME}.manifest)
  configure_file(${QUORVANTA_RESOURCE_SOURCE_DIR}/program.manifest.in ${QUORVANTA_RESOURCE_MANIFEST} @ONLY)
  configure_file(${QUORVANTA_RESOURCE_SOURCE_DIR}/program.rc.in ${folder}/${ARG_NAME}.rc @ONLY)
  target_sources(${target} PRIVATE ${folder}/${ARG_NAME}.rc)
  # windres reports no dependencies of its own.
  set_source_files_properties(${folder}/${ARG_NAME}.rc PROPERTIES
                              OBJECT_DEPENDS "${QUORVANTA_RESOURCE_MANIFEST};${QUORVANTA_RESOURCE_ICON}")
endfunction()
