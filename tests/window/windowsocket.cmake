find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The window's socket: a flood of idle connections, runtime folders that are not the user's own.
add_test(NAME window.windowsocket
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/test_windowsocket.py)
set_tests_properties(window.windowsocket PROPERTIES
    LABELS x11
    TIMEOUT 300
    ENVIRONMENT "MORVANE_BIN=$<TARGET_FILE:morvane>;MORVANE_DB_BIN=$<TARGET_FILE:morvane-db>")
