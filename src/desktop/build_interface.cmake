# Runs `npm run bundle` (the bundler alone: the type check runs once, with the interface tests) in
# the interface under a lock (several build trees share interface/dist) and copies the result into
# this build tree, so that each build embeds what it built.
file(LOCK ${INTERFACE_DIR}/node_modules/.quorvane-build.lock GUARD PROCESS TIMEOUT 900)
file(STRINGS ${SETTINGS} settings)
set(env)
foreach(line IN LISTS settings)
    list(APPEND env "${line}")
endforeach()
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${env} npm run bundle --silent
    WORKING_DIRECTORY ${INTERFACE_DIR}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm run bundle failed in ${INTERFACE_DIR}:\n${output}")
endif()
if(NOT EXISTS ${INTERFACE_DIR}/dist/index.html)
    message(FATAL_ERROR "npm run bundle in ${INTERFACE_DIR} left no dist/index.html:\n${output}")
endif()
file(REMOVE_RECURSE ${COPY_TO})
file(COPY ${INTERFACE_DIR}/dist/ DESTINATION ${COPY_TO})
# The copy's index.html is the build's output: newer than every source it was built from.
file(TOUCH ${COPY_TO}/index.html)
