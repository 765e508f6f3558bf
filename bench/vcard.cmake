morvane_add_qtest(NAME bench.vcard TARGET bench_vcard
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/vcard.cpp LIBS morvane_vcard morvane_dbtool
    DEFINITIONS MORVANE_DB_EXECUTABLE="$<TARGET_FILE:morvane-db>"
                MORVANE_PYTHON="${MORVANE_PYTHON}"
    DEPENDS morvane-db
    LABELS bench RUN_SERIAL TIMEOUT 600)
