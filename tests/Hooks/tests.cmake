quorvel_test(AdapterTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/AdapterTests.cpp)
quorvel_test(HookEventTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/HookEventTests.cpp)
quorvel_test(HookChannelTests LABEL e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HookTestSupport.cpp
          ${CMAKE_CURRENT_LIST_DIR}/QuorvelSocketClientTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HookEventReceiverTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RelayTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SetupSnippetTests.cpp
  DEPENDS quorvel-relay)
quorvel_test(ProcessMonitorTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessMonitorTests.cpp)
