# The window's socket: a flood of idle connections, runtime folders that are not the user's own.
morvane_add_x11_test(NAME window.windowsocket SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_windowsocket.py)
# Its requests, answers and limits, in one process.
morvane_add_qtest(NAME window.singlewindow SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_singlewindow.cpp
    LIBS morvane_window ENV QT_QPA_PLATFORM=offscreen)
