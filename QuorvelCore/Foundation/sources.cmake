quorvel_base_sources(Clock.cpp Date.cpp Json.cpp LogText.cpp MonotonicClock.cpp Numbers.cpp OutsideFile.cpp Paths.cpp
                     QuorvelWritePolicy.cpp TemporaryFiles.cpp TextMatching.cpp ThreadName.cpp TokenCounts.cpp Uuid.cpp)
quorvel_core_sources(Log.cpp MainQueue.cpp OutsideFileReport.cpp QuorvelWritePolicyLog.cpp TimerSource.cpp)
