morvane_add_qtest(NAME bench.vcard TARGET bench_vcard
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vcard.cpp LIBS morvane_vcard morvane_dbtool
    LABELS bench RUN_SERIAL TIMEOUT 600)
