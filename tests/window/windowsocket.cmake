# The window's socket: a flood of idle connections, runtime folders that are not the user's own.
morvane_add_x11_test(NAME window.windowsocket SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_windowsocket.py)
