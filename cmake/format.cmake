find_program(CLANG_FORMAT_EXE NAMES clang-format clang-format-14)
find_program(RUN_CLANG_TIDY_EXE NAMES run-clang-tidy run-clang-tidy-14)

set(TARNWICK_FORMAT_DIRS core secrets engine native store mail platform desktop cli tests bench)
if(CLANG_FORMAT_EXE)
    set(_format_globs)
    foreach(dir IN LISTS TARNWICK_FORMAT_DIRS)
        list(APPEND _format_globs ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.h
                                  ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    endforeach()
    file(GLOB_RECURSE TARNWICK_FORMAT_FILES CONFIGURE_DEPENDS ${_format_globs})
    add_custom_target(format COMMAND ${CLANG_FORMAT_EXE} -i ${TARNWICK_FORMAT_FILES}
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} VERBATIM)
    add_custom_target(format-check COMMAND ${CLANG_FORMAT_EXE} --dry-run --Werror ${TARNWICK_FORMAT_FILES}
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} VERBATIM)
endif()
if(RUN_CLANG_TIDY_EXE)
    add_custom_target(tidy COMMAND ${RUN_CLANG_TIDY_EXE} -quiet -p ${CMAKE_BINARY_DIR}
                      "${CMAKE_SOURCE_DIR}/(core|secrets|engine|native|store|mail|platform|desktop|cli)/"
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} VERBATIM)
endif()
