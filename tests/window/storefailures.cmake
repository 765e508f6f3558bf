morvane_add_qtest(NAME window.storefailures
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_storefailures.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/windowtest.h
    LIBS morvane_window ENV QT_QPA_PLATFORM=offscreen)
morvane_add_qtest(NAME window.livesync
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_livesync.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/windowtest.h
    LIBS morvane_window ENV QT_QPA_PLATFORM=offscreen)
morvane_add_qtest(NAME window.lockwait
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_lockwait.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/windowtest.h
    LIBS morvane_window ENV QT_QPA_PLATFORM=offscreen)
