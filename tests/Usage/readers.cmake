quorvel_test(UsageReaderTests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JsonlTailReaderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ClaudeUsageProviderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CodexUsageProviderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OpenCodeUsageProviderTests.cpp)
