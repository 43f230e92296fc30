if(NOT TARGET simdjson::simdjson)
  find_package(simdjson REQUIRED)
endif()
pkg_check_modules(QUORVEL_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
quorvel_core_sources(UsageThreads.cpp JsonlTailReader.cpp JsonlUsageProvider.cpp ClaudeUsageProvider.cpp
                     CodexUsageProvider.cpp OpenCodeUsageProvider.cpp)
quorvel_core_link(simdjson::simdjson PkgConfig::QUORVEL_SQLITE)
