# The earlier versions of a text and the deleted persons, brought back from the real window.
morvane_add_x11_test(NAME window.history SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_history.py)
# The history's dialogs driven by the keyboard, offscreen.
morvane_add_qtest(NAME window.historydialogs
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_historydialogs.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/windowtest.h
    LIBS morvane_window ENV QT_QPA_PLATFORM=offscreen)
