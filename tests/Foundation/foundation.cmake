quorvel_test(FoundationTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/FoundationTests.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/LogAndPrivateDirectoryTests.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/OutsideFileTests.cpp)
