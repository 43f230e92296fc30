quorvel_test(ShortcutLoginTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShortcutLoginTests.cpp)
quorvel_test(X11ShortcutTests LABEL gui SOURCES ${CMAKE_CURRENT_LIST_DIR}/X11ShortcutTests.cpp)
