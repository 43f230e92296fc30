quorvel_test(BudgetTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/BudgetTests.cpp)
quorvel_test(UsageCoordinatorTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsageCoordinatorTests.cpp)
quorvel_test(UsageReaderTests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JsonlTailReaderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ClaudeUsageProviderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CodexUsageProviderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/OpenCodeUsageProviderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HostileAgentFileTests.cpp)
quorvel_test(UsageRecordsTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsageRecordsTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ModelRateCardTests.cpp)
quorvel_test(UsageStoreTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/UsageStoreTests.cpp)
