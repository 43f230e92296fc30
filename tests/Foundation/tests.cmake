quorvel_test(FoundationTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/FoundationTests.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/LogAndPrivateDirectoryTests.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/OutsideFileTests.cpp)
quorvel_test(TextMatchingTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextMatchingTests.cpp)
quorvel_test(WritePolicyTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/WritePolicyTests.cpp)
