add_executable(tst_form ${CMAKE_CURRENT_LIST_DIR}/tst_form.cpp)
target_link_libraries(tst_form PRIVATE morvane_window Qt6::Test)
add_test(NAME window.form COMMAND tst_form)
# The clock is read under a French locale.
set_tests_properties(window.form PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=fr_FR.UTF-8;LANG=fr_FR.UTF-8")
