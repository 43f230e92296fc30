quorvel_test(SingleInstanceTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/SingleInstanceTests.cpp LIBS QuorvelGui
  DEPENDS Quorvel quorvel-app)
