# The clock is read under a French locale.
morvane_add_qtest(NAME window.form SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_form.cpp
    LIBS morvane_window
    ENV QT_QPA_PLATFORM=offscreen LC_ALL=fr_FR.UTF-8 LANG=fr_FR.UTF-8)
# The form's faces with only one family of fonts installed, each in a process of its own.
morvane_add_qtest(NAME window.fonts SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_fonts.cpp
    LIBS morvane_window ENV QT_QPA_PLATFORM=offscreen)
# The text of the Qt boxes as their labels lay it out.
morvane_add_qtest(NAME window.boxtext SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_boxtext.cpp
    LIBS morvane_window ENV QT_QPA_PLATFORM=offscreen)
