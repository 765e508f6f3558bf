# How the project's tests are registered with CTest: a QtTest program, a Python script beside
# the real window, and a test program run again without root's rights.

# pyatspi, which the window's scripts read the window through, is packaged only for Debian's
# own Python, not for one that a virtual environment or pyenv puts first on PATH.
set(MORVANE_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Python that runs the scripted tests (needs pyatspi, packaged for Debian's Python only)")

# morvane_add_qtest(NAME <test> SOURCES <files...> LIBS <targets...>
#                   [TARGET <executable, default the first source's name>]
#                   [LABELS <labels...>] [ENV <VAR=value...>] [ARGS <arguments...>]
#                   [DEFINITIONS <definitions...>] [DEPENDS <targets...>]
#                   [TIMEOUT <seconds>] [RUN_SERIAL])
# Qt's test library is linked to every one of them. Without SOURCES, TARGET is a program that
# another morvane_add_qtest() made, run again under other properties.
function(morvane_add_qtest)
    cmake_parse_arguments(PARSE_ARGV 0 arg "RUN_SERIAL" "NAME;TARGET;TIMEOUT"
        "SOURCES;LIBS;LABELS;ENV;ARGS;DEFINITIONS;DEPENDS")
    if(NOT arg_NAME OR (NOT arg_SOURCES AND NOT arg_TARGET))
        message(FATAL_ERROR "morvane_add_qtest: NAME and SOURCES (or TARGET) are required")
    endif()
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "morvane_add_qtest(${arg_NAME}): unknown ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_TARGET)
        list(GET arg_SOURCES 0 _first)
        get_filename_component(arg_TARGET ${_first} NAME_WE)
    endif()
    if(arg_SOURCES)
        add_executable(${arg_TARGET} ${arg_SOURCES})
        target_link_libraries(${arg_TARGET} PRIVATE ${arg_LIBS} Qt6::Test)
        if(arg_DEFINITIONS)
            target_compile_definitions(${arg_TARGET} PRIVATE ${arg_DEFINITIONS})
        endif()
        if(arg_DEPENDS)
            add_dependencies(${arg_TARGET} ${arg_DEPENDS})
        endif()
    elseif(arg_LIBS OR arg_DEFINITIONS OR arg_DEPENDS)
        message(FATAL_ERROR "morvane_add_qtest(${arg_NAME}): ${arg_TARGET} is built already")
    endif()
    add_test(NAME ${arg_NAME} COMMAND ${arg_TARGET} ${arg_ARGS})
    _morvane_test_properties(${arg_NAME})
endfunction()

# morvane_add_script_test(NAME <test> SCRIPT <file.py> [ARGS <arguments...>]
#                         [LABELS <labels...>] [ENV <VAR=value...>] [TIMEOUT <seconds>])
function(morvane_add_script_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "RUN_SERIAL" "NAME;SCRIPT;TIMEOUT" "ARGS;LABELS;ENV")
    if(NOT arg_NAME OR NOT arg_SCRIPT)
        message(FATAL_ERROR "morvane_add_script_test: NAME and SCRIPT are required")
    endif()
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "morvane_add_script_test(${arg_NAME}): unknown ${arg_UNPARSED_ARGUMENTS}")
    endif()
    add_test(NAME ${arg_NAME} COMMAND ${MORVANE_PYTHON} ${arg_SCRIPT} ${arg_ARGS})
    _morvane_test_properties(${arg_NAME})
endfunction()

# morvane_add_x11_test(NAME <test> SCRIPT <file.py> [ARGS...] [LABELS <more labels...>]
#                      [ENV...] [TIMEOUT <seconds, default 300>])
# A script that starts its own X server and drives the built programs, whose paths it is given.
function(morvane_add_x11_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;SCRIPT;TIMEOUT" "ARGS;LABELS;ENV")
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 300)
    endif()
    morvane_add_script_test(NAME ${arg_NAME} SCRIPT ${arg_SCRIPT} ARGS ${arg_ARGS}
        LABELS x11 ${arg_LABELS}
        ENV "MORVANE_BIN=$<TARGET_FILE:morvane>" "MORVANE_DB_BIN=$<TARGET_FILE:morvane-db>"
            ${arg_ENV}
        TIMEOUT ${arg_TIMEOUT})
endfunction()

# morvane_add_unprivileged_test(NAME <test> PROGRAM <test target> [ARGS <arguments...>])
# What root's rights hide, run again as an unprivileged user when the tests run as root; a skip
# there is a failure, since it is the reason for the run.
function(morvane_add_unprivileged_test)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;PROGRAM" "ARGS")
    add_test(NAME ${arg_NAME}
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/unprivileged.sh
                $<TARGET_FILE:${arg_PROGRAM}> ${arg_ARGS})
    set_tests_properties(${arg_NAME} PROPERTIES
        FAIL_REGULAR_EXPRESSION "SKIP   :"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;MORVANE_FIXTURES=${PROJECT_SOURCE_DIR}/tests/fixtures;MORVANE_DB_EXECUTABLE=$<TARGET_FILE:morvane-db>")
endfunction()

# A runtime folder for the tests, in the build tree: without XDG_RUNTIME_DIR, Qt makes and
# leaves /tmp/runtime-<user> at every start of a program of its own. A test that needs a
# folder of its own sets the variable itself.
set(MORVANE_TEST_RUNTIME ${CMAKE_BINARY_DIR}/test-runtime)
file(MAKE_DIRECTORY ${MORVANE_TEST_RUNTIME})
file(CHMOD ${MORVANE_TEST_RUNTIME} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The histories of the files tests write go to the build tree too, never to the user's own
# ~/.local/share; a test that reads them sets its own folder.
set(MORVANE_TEST_DATA ${CMAKE_BINARY_DIR}/test-data)

# The properties the functions above share, read from the caller's parsed arguments.
macro(_morvane_test_properties name)
    set_property(TEST ${name} PROPERTY ENVIRONMENT "XDG_RUNTIME_DIR=${MORVANE_TEST_RUNTIME}"
        "XDG_DATA_HOME=${MORVANE_TEST_DATA}")
    if(arg_LABELS)
        set_property(TEST ${name} PROPERTY LABELS ${arg_LABELS})
    endif()
    if(arg_ENV)
        set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${arg_ENV})
    endif()
    if(arg_TIMEOUT)
        set_property(TEST ${name} PROPERTY TIMEOUT ${arg_TIMEOUT})
    endif()
    if(arg_RUN_SERIAL)
        set_property(TEST ${name} PROPERTY RUN_SERIAL TRUE)
    endif()
endmacro()
