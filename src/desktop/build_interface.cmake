# Runs `npm run build` in the interface under a lock (several build trees share interface/dist)
# and copies the result into this build tree, so that each build embeds what it built.
file(LOCK ${INTERFACE_DIR}/node_modules/.quorvane-build.lock GUARD PROCESS TIMEOUT 900)
file(STRINGS ${SETTINGS} settings)
set(env)
foreach(line IN LISTS settings)
    list(APPEND env "${line}")
endforeach()
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${env} npm run build --silent
    WORKING_DIRECTORY ${INTERFACE_DIR}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm run build failed in ${INTERFACE_DIR}:\n${output}")
endif()
file(REMOVE_RECURSE ${COPY_TO})
file(COPY ${INTERFACE_DIR}/dist/ DESTINATION ${COPY_TO})
