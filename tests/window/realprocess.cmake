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
