# Peak memory of reading a listing of 10,000 and 100,000 items, and of fetching 100 cards of a
# 700 KB photo each, from a local server of its own.
morvane_add_qtest(NAME bench.synclisting TARGET bench_synclisting
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/synclisting.cpp LIBS morvane_sync Qt6::Network
    ARGS 10000 100000 large=100 LABELS bench RUN_SERIAL TIMEOUT 600)
