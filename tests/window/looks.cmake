# The real window on a real X server, read from outside.
morvane_add_x11_test(NAME window.looks SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_looks.py)
# The form under GNOME's Adwaita and Adwaita dark, through Qt's gtk3 platform theme.
morvane_add_x11_test(NAME window.themes SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_themes.py)
