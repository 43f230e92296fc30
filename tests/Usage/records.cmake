quorvel_test(UsageRecordsTests SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/UsageRecordsTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ModelRateCardTests.cpp)
