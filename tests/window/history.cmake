# The earlier versions of a text and the deleted persons, brought back from the real window.
morvane_add_x11_test(NAME window.history SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_history.py)
