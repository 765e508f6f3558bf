# Typing while a pass of 1,000 persons runs beside the window; bench_livetyping N for another
# size.
morvane_add_qtest(NAME bench.livetyping TARGET bench_livetyping
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/livetyping.cpp LIBS morvane_window Qt6::Network ARGS 1000
    DEFINITIONS MORVANE_DB_EXECUTABLE="$<TARGET_FILE:morvane-db>"
    DEPENDS morvane-db
    LABELS bench RUN_SERIAL TIMEOUT 600)
