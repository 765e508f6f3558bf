find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME window.realprocess
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_realprocess.py)
set_tests_properties(window.realprocess PROPERTIES
    LABELS x11
    TIMEOUT 300
    ENVIRONMENT "MORVANE_BIN=$<TARGET_FILE:morvane>;MORVANE_DB_BIN=$<TARGET_FILE:morvane-db>")
add_test(NAME window.onewindow
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_onewindow.py)
set_tests_properties(window.onewindow PROPERTIES
    LABELS x11
    TIMEOUT 300
    ENVIRONMENT "MORVANE_BIN=$<TARGET_FILE:morvane>;MORVANE_DB_BIN=$<TARGET_FILE:morvane-db>")
# The first start from the menu: the missing file's box, refusals on standard error, signals.
add_test(NAME window.firststart COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_firststart.py)
set_tests_properties(window.firststart PROPERTIES
    LABELS x11
    TIMEOUT 300
    ENVIRONMENT "MORVANE_BIN=$<TARGET_FILE:morvane>;MORVANE_DB_BIN=$<TARGET_FILE:morvane-db>")
# No display at all: --version, --help and the usage of anything else.
add_test(NAME window.commandline
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_commandline.py)
set_tests_properties(window.commandline PROPERTIES
    TIMEOUT 60
    ENVIRONMENT "MORVANE_BIN=$<TARGET_FILE:morvane>;MORVANE_VERSION=${PROJECT_VERSION}")
# Where keeping above cannot work: a Wayland session without X, an X11 window manager without it.
foreach(_case Wayland WindowManagerWithoutAbove)
    add_test(NAME window.platforms.${_case}
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_platforms.py ${_case})
    set_tests_properties(window.platforms.${_case} PROPERTIES
        LABELS x11
        TIMEOUT 300
        ENVIRONMENT "MORVANE_BIN=$<TARGET_FILE:morvane>;MORVANE_DB_BIN=$<TARGET_FILE:morvane-db>")
endforeach()
