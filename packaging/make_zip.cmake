# Stages the release folder and packs it into one zip.
#
#   cmake -DNAME=... -DWORK=... -DZIP=... -DSTRIP=... -DDLL=... -DCONSOLE=...
#         -DBELTOR=... -DDOCS=a;b;c -P make_zip.cmake
foreach(variable NAME WORK ZIP STRIP DLL CONSOLE BELTOR DOCS)
  if(NOT ${variable})
    message(FATAL_ERROR "make_zip.cmake: ${variable} is not set")
  endif()
endforeach()

set(stage ${WORK}/${NAME})
# Only the staging folder this script owns is cleared, so that a file
# dropped from the release cannot linger in the next zip.
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/tools)

file(COPY ${DLL} DESTINATION ${stage})
file(COPY ${CONSOLE} ${BELTOR} DESTINATION ${stage}/tools)
# The static runtime brings DWARF sections and a symbol table even into a
# Release link; exports and resources are not touched by stripping.
get_filename_component(dll_name ${DLL} NAME)
get_filename_component(console_name ${CONSOLE} NAME)
get_filename_component(beltor_name ${BELTOR} NAME)
foreach(binary ${dll_name} tools/${console_name} tools/${beltor_name})
  execute_process(COMMAND ${STRIP} --strip-all ${stage}/${binary} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make_zip.cmake: ${STRIP} --strip-all ${binary} failed")
  endif()
endforeach()
file(COPY ${DOCS} DESTINATION ${stage})

file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip -- ${NAME}
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_zip.cmake: packing ${ZIP} failed")
endif()
