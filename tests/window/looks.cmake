# The real window on a real X server, read from outside; pyatspi is only in Debian's own Python.
add_test(NAME window.looks COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_looks.py)
set_tests_properties(window.looks PROPERTIES
    LABELS x11
    TIMEOUT 300
    ENVIRONMENT "MORVANE_BIN=$<TARGET_FILE:morvane>;MORVANE_DB_BIN=$<TARGET_FILE:morvane-db>")
# The form under GNOME's Adwaita and Adwaita dark, through Qt's gtk3 platform theme.
add_test(NAME window.themes COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_themes.py)
set_tests_properties(window.themes PROPERTIES
    LABELS x11
    TIMEOUT 300
    ENVIRONMENT "MORVANE_BIN=$<TARGET_FILE:morvane>;MORVANE_DB_BIN=$<TARGET_FILE:morvane-db>")
