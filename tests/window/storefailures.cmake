add_executable(tst_storefailures ${CMAKE_CURRENT_LIST_DIR}/tst_storefailures.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/windowtest.h)
target_link_libraries(tst_storefailures PRIVATE morvane_window Qt6::Test)
add_test(NAME window.storefailures COMMAND tst_storefailures)
set_tests_properties(window.storefailures PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
