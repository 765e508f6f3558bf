morvane_add_qtest(NAME window.startup
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_startup.cpp ${PROJECT_SOURCE_DIR}/tests/support/windowtest.h
    LIBS morvane_window ENV QT_QPA_PLATFORM=offscreen)
