# Runs the asset-table generator twice on INPUT and checks that both outputs, and the source the
# build generated from the same input (BUILT), are byte-identical.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(run first second)
    execute_process(COMMAND ${GENERATOR} ${INPUT} ${WORK}/${run}.cpp fixture_assets table
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "the ${run} run failed: ${result}")
    endif()
endforeach()
foreach(other ${WORK}/second.cpp ${BUILT})
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/first.cpp ${other}
                    RESULT_VARIABLE differs)
    if(differs)
        message(FATAL_ERROR "${other} differs from ${WORK}/first.cpp")
    endif()
endforeach()
