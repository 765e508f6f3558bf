add_executable(bench_contacts ${CMAKE_CURRENT_LIST_DIR}/contacts.cpp)
target_link_libraries(bench_contacts PRIVATE morvane_window)
add_test(NAME bench.contacts COMMAND bench_contacts)
set_tests_properties(bench.contacts PROPERTIES LABELS bench RUN_SERIAL TRUE TIMEOUT 600
                                               ENVIRONMENT QT_QPA_PLATFORM=offscreen)
