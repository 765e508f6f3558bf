morvane_add_x11_test(NAME window.realprocess SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_realprocess.py)
# The private X session itself: openbox counts as started once it serves requests.
morvane_add_x11_test(NAME window.session SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_session.py)
morvane_add_x11_test(NAME window.onewindow SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_onewindow.py)
# The first start from the menu: the missing file's box, refusals on standard error, signals.
morvane_add_x11_test(NAME window.firststart SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_firststart.py)
# No display at all: --version, --help and the usage of anything else.
morvane_add_script_test(NAME window.commandline
    SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_commandline.py
    ENV "MORVANE_BIN=$<TARGET_FILE:morvane>" MORVANE_VERSION=${PROJECT_VERSION}
    TIMEOUT 60)
# Where keeping above cannot work: a Wayland session without X, an X11 window manager without it.
foreach(_case Wayland WindowManagerWithoutAbove)
    morvane_add_x11_test(NAME window.platforms.${_case}
        SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_platforms.py ARGS ${_case})
endforeach()
