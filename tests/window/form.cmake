add_executable(tst_form ${CMAKE_CURRENT_LIST_DIR}/tst_form.cpp)
target_link_libraries(tst_form PRIVATE morvane_window Qt6::Test)
add_test(NAME window.form COMMAND tst_form)
# The clock is read under a French locale.
set_tests_properties(window.form PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=fr_FR.UTF-8;LANG=fr_FR.UTF-8")
# The form's faces with only one family of fonts installed, each in a process of its own.
add_executable(tst_fonts ${CMAKE_CURRENT_LIST_DIR}/tst_fonts.cpp)
target_link_libraries(tst_fonts PRIVATE morvane_window Qt6::Test)
add_test(NAME window.fonts COMMAND tst_fonts)
set_tests_properties(window.fonts PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
