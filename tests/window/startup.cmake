add_executable(tst_startup ${CMAKE_CURRENT_LIST_DIR}/tst_startup.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/windowtest.h)
target_link_libraries(tst_startup PRIVATE morvane_window Qt6::Test)
add_test(NAME window.startup COMMAND tst_startup)
set_tests_properties(window.startup PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
