morvane_add_qtest(NAME bench.contacts TARGET bench_contacts
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/contacts.cpp LIBS morvane_contacts morvane_window
    LABELS bench RUN_SERIAL TIMEOUT 600 ENV QT_QPA_PLATFORM=offscreen)
