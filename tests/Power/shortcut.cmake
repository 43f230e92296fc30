quorvel_test(ShortcutLoginTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShortcutLoginTests.cpp)
quorvel_test(X11ShortcutTests LABEL gui SOURCES ${CMAKE_CURRENT_LIST_DIR}/X11ShortcutTests.cpp)
quorvel_test(PortalShortcutTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/PortalShortcutTests.cpp)
