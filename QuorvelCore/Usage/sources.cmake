quorvel_base_sources(BudgetModel.cpp LowBudgetAlert.cpp ModelRateCard.cpp UsageRecords.cpp)
quorvel_core_sources(ClaudeUsageProvider.cpp CodexRolloutDecoder.cpp CodexUsageProvider.cpp JsonlTailReader.cpp JsonlUsageProvider.cpp UsageReadPositions.cpp
                     OpenCodeUsageProvider.cpp UsageCoordinator.cpp UsageStore.cpp UsageStoreContent.cpp UsageFileCodec.cpp
                     UsageFile.cpp UsageJournal.cpp UsageLineRepair.cpp UsageThreads.cpp)

find_package(simdjson REQUIRED)
pkg_check_modules(QUORVEL_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
quorvel_core_link(simdjson::simdjson PkgConfig::QUORVEL_SQLITE)
